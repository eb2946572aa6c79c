#include "harrowlin/protocol/base64.h"

#include <array>
#include <cstring>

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

}  // namespace

void base64EncodeInto(std::span<const std::uint8_t> bytes, char* out) {
    const std::uint8_t* in = bytes.data();
    std::size_t remaining = bytes.size();
    // Two groups per step from one 8-byte load, while eight bytes can be read.
    while (remaining >= 8) {
        std::uint64_t block;
        std::memcpy(&block, in, 8);
        block = __builtin_bswap64(block);  // the first byte in the top bits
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

std::optional<std::size_t> base64DecodeInto(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t fullGroups = text.size() / 4 - 1;  // the last group may carry padding
    std::uint32_t seen = 0;
    std::uint8_t* o = out;
    for (std::size_t g = 0; g < fullGroups; ++g, in += 4, o += 3) {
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
