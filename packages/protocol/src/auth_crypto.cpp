/*
 * Wraps OpenSSL to produce random nonces, SHA-256 digests of bytes or text, and HMAC-SHA256 of a
 * nonce under a shared secret. verify recomputes that MAC and compares it to the one offered in
 * constant time. Library failures surface as std::runtime_error and unusable sizes as
 * std::invalid_argument.
 */
#include "harrowlin/protocol/auth_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace harrowlin::protocol::AuthCrypto {

namespace {
// The SHA-256 output size: the only MAC length verify accepts.
constexpr std::size_t kMacLength = 32;
}

Bytes randomNonce(std::size_t byteCount) {
    // RAND_bytes takes an int count, so lengths above INT_MAX are refused rather than truncated by
    // the cast; a zero-length nonce is refused too.
    if (byteCount == 0 || byteCount > INT_MAX) {
        throw std::invalid_argument("randomNonce: byte count must be positive, got " +
                                    std::to_string(byteCount));
    }
    Bytes nonce(byteCount);
    if (RAND_bytes(nonce.data(), static_cast<int>(byteCount)) != 1) {
        throw std::runtime_error("RAND_bytes failed to produce " + std::to_string(byteCount) +
                                 " random bytes");
    }
    return nonce;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // The returned length is checked as well, so a digest shorter than 32 bytes is never returned
    // as if complete.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes mac(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> nonce) {
    // HMAC takes the key length as an int, hence the same INT_MAX bound.
    if (secret.size() > INT_MAX) throw std::invalid_argument("mac: secret too long");
    // Sized for the largest digest OpenSSL can write, then cut to the length it reports (32 for
    // SHA-256).
    Bytes result(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // A zero-length key is passed as a valid pointer: HMAC() reads a null key as "reuse the last".
    static const std::uint8_t kEmpty = 0;
    if (!HMAC(EVP_sha256(), secret.empty() ? &kEmpty : secret.data(),
              static_cast<int>(secret.size()), nonce.data(), nonce.size(), result.data(),
              &length)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    result.resize(length);
    return result;
}

bool verify(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> mac) {
    // A MAC of any other length fails at once, which also keeps the 32-byte comparison below
    // within both buffers.
    if (mac.size() != kMacLength) return false;
    const Bytes expected = AuthCrypto::mac(secret, nonce);
    // CRYPTO_memcmp takes the same time wherever the bytes first differ, so timing does not reveal
    // how many leading bytes matched.
    return CRYPTO_memcmp(expected.data(), mac.data(), kMacLength) == 0;
}

}  // namespace harrowlin::protocol::AuthCrypto
