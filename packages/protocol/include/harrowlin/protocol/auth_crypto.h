#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol::AuthCrypto {

// byteCount bytes from the secure random source. Throws std::invalid_argument for 0 and
// std::runtime_error when the random source fails.
Bytes randomNonce(std::size_t byteCount);

// SHA-256 of data: the one digest helper, for fingerprints, hashed tokens and PKCE challenges.
// Throws std::runtime_error when the digest fails.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view text);

// HMAC-SHA256 of nonce keyed with secret's raw bytes (32 bytes).
Bytes mac(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> nonce);

// Whether mac is HMAC-SHA256 of nonce under secret; compared in constant time.
bool verify(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> mac);

}  // namespace harrowlin::protocol::AuthCrypto
