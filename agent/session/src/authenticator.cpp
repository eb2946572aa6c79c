/*
 * Checks a client's MAC over a nonce against the stored secret by handing both to
 * AuthCrypto::verify.
 */
#include "harrowlin/session/authenticator.h"

#include "harrowlin/protocol/auth_crypto.h"

namespace harrowlin::agent {

bool Authenticator::verify(std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> mac) const {
    return protocol::AuthCrypto::verify(secret.data, nonce, mac);
}

}  // namespace harrowlin::agent
