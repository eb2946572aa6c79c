#include "harrowlin/protocol/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace harrowlin::protocol {
namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six bits at a time, the plainest way: what the fast coding must agree with.
std::string plainEncode(const Bytes& bytes) {
    std::string text;
    std::uint32_t bits = 0;
    int pending = 0;
    for (const std::uint8_t byte : bytes) {
        bits = bits << 8 | byte;
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            text += kAlphabet[(bits >> pending) & 0x3F];
        }
    }
    if (pending > 0) text += kAlphabet[(bits << (6 - pending)) & 0x3F];
    while (text.size() % 4 != 0) text += '=';
    return text;
}

TEST(Base64Test, StandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain));
    }
    EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64Test, URLSafeWithoutPadding) {
    const std::pair<Bytes, std::string> cases[] = {
        {bytesOf(""), ""},
        {bytesOf("f"), "Zg"},
        {bytesOf("fo"), "Zm8"},
        {bytesOf("foo"), "Zm9v"},
        {Bytes{0xfb, 0xff}, "-_8"},
        {Bytes{0xfb, 0xef, 0xbe}, "----"},
        {Bytes{0xff, 0xff, 0xff}, "____"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64URLEncode(bytes), text);
        EXPECT_EQ(base64URLDecode(text), bytes) << text;
    }
    for (const char* refused : {"A", "Zg==", "Zh", "Zm9v+", "Zm9v/A", "Zm 9"}) {
        EXPECT_FALSE(base64URLDecode(refused)) << refused;
    }
}

TEST(Base64Test, EveryLengthRoundTrips) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 200; ++length) {
        Bytes bytes(length);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        const std::string text = base64Encode(bytes);
        EXPECT_EQ(text.size(), base64EncodedLength(length));
        EXPECT_EQ(base64Decode(text), bytes) << length;
    }
}

TEST(Base64Test, AgreesWithPlainEncodingAtEveryLength) {
    std::mt19937 random(3);
    for (std::size_t length = 0; length < 200; ++length) {
        Bytes bytes(length);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        EXPECT_EQ(base64Encode(bytes), plainEncode(bytes)) << length;
    }
}

// Long texts are decoded many characters at a time: every byte value in every place before the
// last group must still be judged on its own, and decoded to its own bits.
TEST(Base64Test, EveryCharacterInEveryPlaceOfALongText) {
    std::mt19937 random(11);
    Bytes bytes(75);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::string text = base64Encode(bytes);
    for (std::size_t place = 0; place + 4 < text.size(); ++place) {
        for (int c = 0; c < 256; ++c) {
            std::string changed = text;
            changed[place] = static_cast<char>(c);
            const auto decoded = base64Decode(changed);
            if (kAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
                EXPECT_EQ(decoded, std::nullopt) << place << " " << c;
            } else {
                ASSERT_TRUE(decoded) << place << " " << c;
                EXPECT_EQ(plainEncode(*decoded), changed) << place << " " << c;
            }
        }
    }
}

TEST(Base64Test, RejectsAnythingButStrictStandardBase64) {
    const char* invalid[] = {
        "Zg",        // no padding
        "Zg=",       // short padding
        "Zm9",       // length not a multiple of four
        "Zh==",      // padding bits set
        "Zm9=",      // padding bits set
        "Z===",      // three padding characters
        "=Zm9",      // padding first
        "Zg==Zm9v",  // padding in the middle
        "Zm9v\n",    // line break
        "Zm 9v",     // space
        "Zm9v-_==",  // URL-safe alphabet
        "Zm9\x80",   // byte outside ASCII
    };
    for (const char* text : invalid) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    }
    EXPECT_EQ(base64Decode(std::string_view("Zg\0=", 4)), std::nullopt);
}

}  // namespace
}  // namespace harrowlin::protocol
