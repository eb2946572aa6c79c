#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol::AuthCrypto {

// byteCount bytes from the secure random source. Throws std::invalid_argument for 0 and
// std::runtime_error when the random source fails.
Bytes randomNonce(std::size_t byteCount);

// HMAC-SHA256 of nonce keyed with secret's raw bytes (32 bytes).
Bytes mac(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> nonce);

// Whether mac is HMAC-SHA256 of nonce under secret; compared in constant time.
bool verify(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> mac);

}  // namespace harrowlin::protocol::AuthCrypto
