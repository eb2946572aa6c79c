#include "harrowlin/protocol/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define HARROWLIN_BASE64_SSSE3 1
#endif

namespace harrowlin::protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encoding looks up twelve bits at a time: entry v holds the two characters of v's upper and
// lower six bits, so a 3-byte group takes two lookups (8 KiB, kept in the first-level cache).
using CharPair = std::array<char, 2>;

constexpr std::array<CharPair, 4096> makePairTable() {
    std::array<CharPair, 4096> t{};
    for (std::size_t v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 0x3F]};
    return t;
}

constexpr std::array<CharPair, 4096> kPairs = makePairTable();

// Writes the four characters of the 24-bit group.
inline void encodeGroup(std::uint32_t group, char* out) {
    std::memcpy(out, kPairs[group >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[group & 0xFFF].data(), 2);
}

// Decoding looks each of the four characters of a group up in its own table, which already holds
// its six bits at their place in the three output bytes (byte 0 in bits 0-7, byte 1 in bits 8-15,
// byte 2 in bits 16-23); OR-ing the four entries gives the group. Characters outside the alphabet
// map to a value with bit 24 set, so one test per text catches them all.
constexpr std::uint32_t kInvalid = 0x01FFFFFF;

struct DecodeTables {
    std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
};

constexpr DecodeTables makeDecodeTables() {
    DecodeTables t;
    for (int c = 0; c < 256; ++c) {
        t.d0[c] = t.d1[c] = t.d2[c] = t.d3[c] = kInvalid;
    }
    for (std::uint32_t v = 0; v < 64; ++v) {
        const auto c = static_cast<unsigned char>(kAlphabet[v]);
        t.d0[c] = v << 2;
        t.d1[c] = (v >> 4) | ((v & 0x0F) << 12);
        t.d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        t.d3[c] = v << 16;
    }
    return t;
}

constexpr DecodeTables kDecode = makeDecodeTables();

inline std::uint32_t sixBits(unsigned char c) {
    // Plain value 0-63, or kInvalid.
    const std::uint32_t entry = kDecode.d3[c];
    return entry == kInvalid ? kInvalid : entry >> 16;
}

#ifdef HARROWLIN_BASE64_SSSE3
// Sixteen characters per step with SSSE3 byte shuffles, on processors that have them (nearly every
// x86-64 one): a file chunk is a quarter megabyte, and Base64 was the largest cost of moving it.
// The table-driven code does the remainder, and everything on other processors.

bool hasSsse3() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

// Encodes 12 bytes into 16 characters per step while 16 bytes can be loaded; returns the number
// of bytes encoded, a multiple of 3.
__attribute__((target("ssse3"))) std::size_t encodeSsse3(const std::uint8_t* in, std::size_t size,
                                                         char* out) {
    // Each 32-bit lane takes the bytes s1 s0 s2 s1 of its group (s0 first in the input): its low
    // half is then s0:s1, holding values a (bits 15-10) and b (9-4), and its high half s1:s2,
    // holding c (11-6) and d (5-0).
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Character = value + an offset that depends on the value's range, looked up by an index:
    // 13 for 0-25 (+'A'), 0 for 26-51 (+'a' - 26), value - 51 for 52-63 ('0'-'9', '+', '/').
    const __m128i offsets =
        _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
    std::size_t done = 0;
    for (; size - done >= 16; done += 12, out += 16) {
        const __m128i lanes =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done)), spread);
        // a and c to bytes 0 and 2 by a high multiply, b and d to bytes 1 and 3 by a low one.
        const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0FC0FC00)),
                                           _mm_set1_epi32(0x04000040));
        const __m128i bd = _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003F03F0)),
                                           _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(ac, bd);
        const __m128i below26 = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        const __m128i index = _mm_or_si128(_mm_subs_epu8(values, _mm_set1_epi8(51)),
                                           _mm_and_si128(below26, _mm_set1_epi8(13)));
        const __m128i chars = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, index));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    }
    return done;
}

// Decodes `groups` groups of four characters (a multiple of four) into 3 bytes each, storing 16
// bytes per 12, so out needs 4 bytes of room beyond. False when a character is outside the
// alphabet.
__attribute__((target("ssse3"))) bool decodeSsse3(const unsigned char* in, std::size_t groups,
                                                  std::uint8_t* out) {
    // A character is in the alphabet when the bit of its high nibble is set in the entry of its
    // low nibble: high nibble 2 allows low B and F ('+', '/'), 3 allows 0-9, 4 and 6 allow 1-F,
    // 5 and 7 allow 0-A. High nibbles 8-F (not ASCII) have no bit.
    const __m128i allowedHighNibbles = _mm_setr_epi8(
        char(0xA8), char(0xF8), char(0xF8), char(0xF8), char(0xF8), char(0xF8), char(0xF8),
        char(0xF8), char(0xF8), char(0xF8), char(0xF0), 0x54, 0x50, 0x50, 0x50, 0x54);
    const __m128i highNibbleBit =
        _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(0x80), 0, 0, 0, 0, 0, 0, 0, 0);
    // Value = character + an offset chosen by the high nibble; '/' shares its nibble with '+' and
    // needs 3 less.
    const __m128i offsets = _mm_setr_epi8(0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    // The three bytes of each lane's 24 bits, in output order.
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i lowNibble = _mm_set1_epi8(0x0F);
    __m128i invalid = _mm_setzero_si128();
    for (std::size_t g = 0; g < groups; g += 4, in += 16, out += 12) {
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_and_si128(_mm_srli_epi32(chars, 4), lowNibble);
        const __m128i low = _mm_and_si128(chars, lowNibble);
        const __m128i allowed = _mm_and_si128(_mm_shuffle_epi8(allowedHighNibbles, low),
                                              _mm_shuffle_epi8(highNibbleBit, high));
        invalid = _mm_or_si128(invalid, _mm_cmpeq_epi8(allowed, _mm_setzero_si128()));
        const __m128i slash =
            _mm_and_si128(_mm_cmpeq_epi8(chars, _mm_set1_epi8('/')), _mm_set1_epi8(-3));
        const __m128i values =
            _mm_add_epi8(chars, _mm_add_epi8(_mm_shuffle_epi8(offsets, high), slash));
        // Values a b c d of a lane -> a << 6 | b and c << 6 | d -> the 24 bits of the group.
        const __m128i halves = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i lanes = _mm_madd_epi16(halves, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lanes, pack));
    }
    return _mm_movemask_epi8(invalid) == 0;
}
#endif

}  // namespace

void base64EncodeInto(std::span<const std::uint8_t> bytes, char* out) {
    const std::uint8_t* in = bytes.data();
    std::size_t remaining = bytes.size();
#ifdef HARROWLIN_BASE64_SSSE3
    if (hasSsse3()) {
        const std::size_t done = encodeSsse3(in, remaining, out);
        in += done;
        out += done / 3 * 4;
        remaining -= done;
    }
#endif
    // Two groups per step from one 8-byte load, while eight bytes can be read.
    while (remaining >= 8) {
        std::uint64_t block;
        std::memcpy(&block, in, 8);
        if constexpr (std::endian::native == std::endian::little) {
            block = __builtin_bswap64(block);  // the first byte in the top bits
        }
        encodeGroup(static_cast<std::uint32_t>(block >> 40), out);
        encodeGroup(static_cast<std::uint32_t>(block >> 16) & 0xFFFFFF, out + 4);
        in += 6;
        out += 8;
        remaining -= 6;
    }
    while (remaining >= 3) {
        encodeGroup((std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2], out);
        in += 3;
        out += 4;
        remaining -= 3;
    }
    if (remaining > 0) {
        const std::uint32_t group =
            (std::uint32_t{in[0]} << 16) | (remaining == 2 ? std::uint32_t{in[1]} << 8 : 0);
        encodeGroup(group, out);
        out[3] = '=';
        if (remaining == 1) out[2] = '=';
    }
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text(base64EncodedLength(bytes.size()), '\0');
    base64EncodeInto(bytes, text.data());
    return text;
}

std::string base64URLEncode(std::span<const std::uint8_t> bytes) {
    std::string text = base64Encode(bytes);
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::optional<Bytes> base64URLDecode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') return std::nullopt;  // not the URL-safe alphabet
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // The strict decoder refuses what padding cannot mend: a length of 1 modulo 4.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64Decode(standard);
}

std::optional<std::size_t> base64DecodeInto(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t fullGroups = text.size() / 4 - 1;  // the last group may carry padding
    std::uint32_t seen = 0;
    std::uint8_t* o = out;
    std::size_t g = 0;
#ifdef HARROWLIN_BASE64_SSSE3
    // At least one group stays for the table-driven loop: its room takes the extra stores.
    if (hasSsse3() && fullGroups > 4) {
        g = (fullGroups - 1) / 4 * 4;
        if (!decodeSsse3(in, g, o)) return std::nullopt;
        in += g * 4;
        o += g * 3;
    }
#endif
    for (; g < fullGroups; ++g, in += 4, o += 3) {
        const std::uint32_t x =
            kDecode.d0[in[0]] | kDecode.d1[in[1]] | kDecode.d2[in[2]] | kDecode.d3[in[3]];
        seen |= x;
        o[0] = static_cast<std::uint8_t>(x);
        o[1] = static_cast<std::uint8_t>(x >> 8);
        o[2] = static_cast<std::uint8_t>(x >> 16);
    }
    if (seen & 0xFF000000) return std::nullopt;

    // The last group: "xxxx", "xxx=" or "xx==". Padding bits must be zero so that every byte
    // string has exactly one accepted text.
    const std::uint32_t a = sixBits(in[0]);
    const std::uint32_t b = sixBits(in[1]);
    if (a > 63 || b > 63) return std::nullopt;
    if (in[2] == '=') {
        if (in[3] != '=' || (b & 0x0F) != 0) return std::nullopt;
        o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        return static_cast<std::size_t>(o + 1 - out);
    }
    const std::uint32_t c = sixBits(in[2]);
    if (c > 63) return std::nullopt;
    if (in[3] == '=') {
        if ((c & 0x03) != 0) return std::nullopt;
        o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        o[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
        return static_cast<std::size_t>(o + 2 - out);
    }
    const std::uint32_t d = sixBits(in[3]);
    if (d > 63) return std::nullopt;
    o[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    o[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
    o[2] = static_cast<std::uint8_t>(((c & 0x03) << 6) | d);
    return static_cast<std::size_t>(o + 3 - out);
}

std::optional<Bytes> base64Decode(std::string_view text) {
    Bytes bytes(text.size() / 4 * 3);
    const auto written = base64DecodeInto(text, bytes.data());
    if (!written) return std::nullopt;
    bytes.resize(*written);
    return bytes;
}

}  // namespace harrowlin::protocol
