/*
 * These tests cover hex text conversion, the pairing secret with its code and fingerprint, the
 * HMAC-SHA-256, SHA-256 and random-nonce helpers, and the pairing link that carries a host, two
 * ports and a code. Fixed vectors pin exact outputs. Generated values are checked by round trips
 * and by being unequal. Each parser's tests list accepted and rejected inputs side by side, so the
 * line between them is plain.
 */
#include <gtest/gtest.h>

#include <string>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/pairing_payload.h"
#include "harrowlin/protocol/pairing_secret.h"

namespace harrowlin::protocol {
namespace {

// Sets each byte of the secret to its own index, which gives a fixed secret whose code is the
// counting hex string 000102...0f.
PairingSecret countingSecret() {
    PairingSecret secret;
    for (std::size_t i = 0; i < secret.data.size(); ++i)
        secret.data[i] = static_cast<std::uint8_t>(i);
    return secret;
}

TEST(HexTest, LowerCaseOutAndEitherCaseIn) {
    EXPECT_EQ(hexString(Bytes{0x00, 0x0A, 0xFF, 0x7B}), "000aff7b");
    EXPECT_EQ(bytesFromHexString("000aff7b"), (Bytes{0x00, 0x0A, 0xFF, 0x7B}));
    EXPECT_EQ(bytesFromHexString("000AFF7B"), (Bytes{0x00, 0x0A, 0xFF, 0x7B}));
    EXPECT_EQ(bytesFromHexString(""), Bytes{});
    // Odd length, a character that is not hex, a sign or a space makes the whole parse give
    // nullopt, while empty text gives an empty byte list.
    EXPECT_EQ(bytesFromHexString("abc"), std::nullopt);
    EXPECT_EQ(bytesFromHexString("0g"), std::nullopt);
    EXPECT_EQ(bytesFromHexString("+1"), std::nullopt);
    EXPECT_EQ(bytesFromHexString(" 1"), std::nullopt);
}

TEST(PairingSecretTest, CodeAndFingerprint) {
    const PairingSecret secret = countingSecret();
    EXPECT_EQ(secret.code(), "009e604a6e419cd6a010ed980eea3d8a");
    // SHA-256 of the 16 raw bytes, not of the code text.
    EXPECT_EQ(secret.fingerprint(),
              "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991");
    // A default-constructed secret has its fingerprint pinned too, so a change to its default
    // contents fails here.
    EXPECT_EQ(PairingSecret{}.fingerprint(),
              "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
}

TEST(PairingSecretTest, GeneratedSecretsDifferAndTheirCodesParseBack) {
    const PairingSecret a = PairingSecret::generate();
    const PairingSecret b = PairingSecret::generate();
    // Two generated secrets that differ show the generator is not fixed. A generated code must
    // parse back to the same bytes, and the fingerprint's 64 hex characters are the 32 bytes of a
    // SHA-256 digest.
    EXPECT_NE(a, b);
    EXPECT_EQ(PairingSecret::fromCode(a.code()), a);
    EXPECT_EQ(a.fingerprint().size(), 64u);
}

TEST(PairingSecretTest, ParsesCodesAsUsersTypeThem) {
    const PairingSecret expected = countingSecret();
    // Case does not matter, and hyphens and spaces anywhere, whether leading, trailing or
    // repeated, are dropped before the 32 digits are counted.
    const char* accepted[] = {
        "009e604a6e419cd6a010ed980eea3d8a",         "000102030405060708090A0B0C0D0E0F",
        "00010203-04050607-08090a0b-0c0d0e0f",      "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f",
        " -0001-0203 - 0405060708090A0B0C0D0E0F- ",
    };
    for (const char* code : accepted) {
        EXPECT_EQ(PairingSecret::fromCode(code), expected) << code;
    }
    // Only hyphens and spaces are skipped: dots, underscores and a newline are refused, as are 31
    // or 33 digits and empty text.
    const char* rejected[] = {
        "000102030405060708090a0b0c0d0e0",    // 31 digits
        "009e604a6e419cd6a010ed980eea3d8a0",  // 33 digits
        "000102030405060708090a0b0c0d0e0g",   // a letter after f
        "00010203.04050607.08090a0b.0c0d0e0f", "00010203_04050607_08090a0b_0c0d0e0f",
        "0001020304050607\n08090a0b0c0d0e0f",  "",
    };
    for (const char* code : rejected) {
        EXPECT_EQ(PairingSecret::fromCode(code), std::nullopt) << code;
    }
}

TEST(AuthCryptoTest, MacIsHmacSha256OfTheRawBytes) {
    const std::string key = "Jefe";
    const std::string data = "what do ya want for nothing?";
    // A fixed key and message with a known HMAC-SHA-256 result. Both are passed as raw bytes of
    // the text, with no terminator.
    const Bytes mac =
        AuthCrypto::mac(Bytes(key.begin(), key.end()), Bytes(data.begin(), data.end()));
    EXPECT_EQ(hexString(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AuthCryptoTest, Sha256OfTextAndBytesIsTheStandardDigest) {
    // FIPS 180-2's test vectors: "abc" and the empty message.
    EXPECT_EQ(hexString(AuthCrypto::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Covers the Bytes overload next to the text overload; an empty input still gives the full
    // 32-byte digest.
    EXPECT_EQ(hexString(AuthCrypto::sha256(Bytes{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AuthCryptoTest, VerifyFailsWhenAnyBitDiffers) {
    const PairingSecret secret = PairingSecret::generate();
    const Bytes key(secret.data.begin(), secret.data.end());
    const Bytes nonce = AuthCrypto::randomNonce(32);
    const Bytes mac = AuthCrypto::mac(key, nonce);
    ASSERT_EQ(mac.size(), 32u);
    EXPECT_TRUE(AuthCrypto::verify(key, nonce, mac));

    // Returns a copy with one bit flipped: bit 0 is the lowest bit of the first byte, and bit 9 is
    // the second-lowest bit of the second byte.
    const auto flipped = [](Bytes bytes, std::size_t bit) {
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        return bytes;
    };
    // The mac and the nonce are both 32 bytes, so one loop flips every bit of each in turn.
    for (std::size_t bit = 0; bit < mac.size() * 8; ++bit) {
        EXPECT_FALSE(AuthCrypto::verify(key, nonce, flipped(mac, bit))) << "mac bit " << bit;
        EXPECT_FALSE(AuthCrypto::verify(key, flipped(nonce, bit), mac)) << "nonce bit " << bit;
    }
    for (std::size_t bit = 0; bit < key.size() * 8; ++bit) {
        EXPECT_FALSE(AuthCrypto::verify(flipped(key, bit), nonce, mac)) << "secret bit " << bit;
    }
    // A mac one byte short, or an empty one, must also fail, so verify checks the length and does
    // not compare only the bytes it is given.
    EXPECT_FALSE(AuthCrypto::verify(key, nonce, Bytes(mac.begin(), mac.end() - 1)));
    EXPECT_FALSE(AuthCrypto::verify(key, nonce, Bytes{}));
}

TEST(AuthCryptoTest, RandomNoncesHaveTheAskedSize) {
    EXPECT_EQ(AuthCrypto::randomNonce(32).size(), 32u);
    EXPECT_NE(AuthCrypto::randomNonce(32), AuthCrypto::randomNonce(32));
    // A size of zero is refused with std::invalid_argument rather than returning an empty nonce.
    EXPECT_THROW((void)AuthCrypto::randomNonce(0), std::invalid_argument);
}

TEST(PairingPayloadTest, WritesTheLinkAndReadsItBack) {
    const std::string code = "009e604a6e419cd6a010ed980eea3d8a";
    const PairingPayload payload{"127.0.0.1", 47800, 47801, code};
    // The link is scheme harrowlin and host pair, followed by the host, the cp and mp ports, and
    // the code, in that order.
    EXPECT_EQ(payload.url(), "harrowlin://pair?host=127.0.0.1&cp=47800&mp=47801&code=" + code);
    EXPECT_EQ(PairingPayload::fromURL(payload.url()), payload);

    // Values that need it are percent-encoded and decoded again.
    const PairingPayload odd{"my host&x=1", 0, 65535, "a+b c#d"};
    // The host holds & and =, and the code holds +, a space and #, all of which have a meaning in
    // a query. Ports 0 and 65535, the ends of the range, survive the round trip.
    EXPECT_EQ(PairingPayload::fromURL(odd.url()), odd);
}

TEST(PairingPayloadTest, ParsesOnlyValidLinks) {
    const PairingPayload expected{"127.0.0.1", 47800, 47801, "K"};
    // Accepted: surrounding whitespace including newlines, items in any order, an unknown item, an
    // item without =, a port with a leading zero, and a percent-encoded code. When host appears
    // twice, the later value is used.
    const char* accepted[] = {
        "harrowlin://pair?host=127.0.0.1&cp=47800&mp=47801&code=K",
        "  harrowlin://pair?host=127.0.0.1&cp=47800&mp=47801&code=K\n",
        "\tharrowlin://pair?code=K&mp=47801&cp=47800&host=127.0.0.1\r\n",
        "harrowlin://pair?host=10.0.0.1&host=127.0.0.1&cp=47800&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&extra=1&cp=47800&mp=47801&code=K",
        "harrowlin://pair?code&host=127.0.0.1&cp=47800&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=047800&mp=47801&code=%4B",
    };
    for (const char* link : accepted) {
        EXPECT_EQ(PairingPayload::fromURL(link), expected) << link;
    }
    // Scheme and host must match exactly, in lower case, and '://' is required. All four items
    // must be present and non-empty. Ports must be plain decimal digits from 0 to 65535, so 70000,
    // -1, +47800, a word and a value too long for any integer all fail.
    const char* rejected[] = {
        "HARROWLIN://pair?host=127.0.0.1&cp=47800&mp=47801&code=K",
        "harrowlin://Pair?host=127.0.0.1&cp=47800&mp=47801&code=K",
        "harrowlin://other?host=127.0.0.1&cp=47800&mp=47801&code=K",
        "https://pair?host=127.0.0.1&cp=47800&mp=47801&code=K",
        "harrowlin:pair?host=127.0.0.1&cp=47800&mp=47801&code=K",
        "//pair?host=127.0.0.1&cp=47800&mp=47801&code=K",
        "harrowlin://pair",
        "harrowlin://pair?",
        // An empty query before a fragment: no items, and nothing read beyond the query.
        "harrowlin://pair?#",
        "harrowlin://pair?#host=127.0.0.1&cp=47800&mp=47801&code=K",
        "harrowlin://pair?cp=47800&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=47800&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=47800&mp=47801",
        "harrowlin://pair?host=&cp=47800&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=47800&mp=47801&code=",
        "harrowlin://pair?host=127.0.0.1&cp=70000&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=-1&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=47800&mp=port&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=+47800&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp=99999999999999999999&mp=47801&code=K",
        "harrowlin://pair?host=127.0.0.1&cp&mp=47801&code=K",
        "not a url",
        "",
    };
    for (const char* link : rejected) {
        EXPECT_EQ(PairingPayload::fromURL(link), std::nullopt) << link;
    }
}

}  // namespace
}  // namespace harrowlin::protocol
