/*
 * Converts pairing secrets between raw bytes and text. hexString and bytesFromHexString turn bytes
 * into lowercase hex and back. PairingSecret fills its data from random bytes or from a typed
 * code, gives the code back as hex, and fingerprints the secret as the hex of its SHA-256 digest.
 */
#include "harrowlin/protocol/pairing_secret.h"

#include <algorithm>
#include <stdexcept>

#include "harrowlin/protocol/auth_crypto.h"

namespace harrowlin::protocol {

namespace {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Two lowercase digits per byte, high nibble first, e.g. 0x3C gives "3c".
std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::optional<Bytes> bytesFromHexString(std::string_view text) {
    // Odd lengths fail before any digit is read. Either case is accepted, so "3C" and "3c" both
    // give 0x3C, and an empty text gives an empty result.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

PairingSecret PairingSecret::generate() {
    const Bytes random = AuthCrypto::randomNonce(byteCount);
    PairingSecret secret;
    std::copy(random.begin(), random.end(), secret.data.begin());
    return secret;
}

std::optional<PairingSecret> PairingSecret::fromCode(std::string_view code) {
    std::string digits;
    digits.reserve(code.size());
    for (const char c : code) {
        // Spaces and hyphens are dropped wherever they stand, so a grouped code reads the same as
        // its bare digits. Every other character is kept and must then be a hex digit.
        if (c == ' ' || c == '-') continue;
        digits += c;
    }
    // The length is checked before any hex decoding, so too few or too many digits are refused
    // even when every one is valid.
    if (digits.size() != byteCount * 2) return std::nullopt;
    const auto bytes = bytesFromHexString(digits);
    if (!bytes) return std::nullopt;
    PairingSecret secret;
    std::copy(bytes->begin(), bytes->end(), secret.data.begin());
    return secret;
}

// Bare lowercase hex with no separators, which fromCode accepts back as it stands.
std::string PairingSecret::code() const {
    return hexString(data);
}

// A SHA-256 digest is 32 bytes, so the fingerprint is 64 hex digits whatever byteCount is.
std::string PairingSecret::fingerprint() const {
    return hexString(AuthCrypto::sha256(data));
}

}  // namespace harrowlin::protocol
