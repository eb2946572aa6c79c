#pragma once

#include <cstdint>
#include <span>

#include "harrowlin/protocol/pairing_secret.h"

namespace harrowlin::agent {

// Checks a client's answer to a challenge against the pairing secret. A plain value; the runtime
// gives each transport a copy.
struct Authenticator {
    protocol::PairingSecret secret;

    // Whether mac is the HMAC-SHA256 of nonce under the secret, compared in constant time.
    bool verify(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> mac) const;

    bool operator==(const Authenticator&) const = default;
};

}  // namespace harrowlin::agent
