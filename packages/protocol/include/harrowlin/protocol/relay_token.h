#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace harrowlin::protocol {

// Relay tokens, issued by the account service and checked by the relay with the key both share:
//
//   token   = B64URL(payload) "." B64URL(HMAC-SHA256(key, B64URL(payload)))
//   payload = {"room":"<fingerprint>","exp":<expiry, integer Unix seconds>}
//
// B64URL is base64url without padding; the MAC is computed over the first part's ASCII text.

// A token for the room that expires at expiresAt (Unix seconds).
std::string mintRelayToken(std::span<const std::uint8_t> key, std::string_view room,
                           std::int64_t expiresAt);

// Whether the token's signature is the key's (compared in constant time), its payload a JSON
// object whose "room" is this room and whose "exp" is an integer later than now.
bool verifyRelayToken(std::string_view token, std::span<const std::uint8_t> key,
                      std::string_view room, std::int64_t now);

}  // namespace harrowlin::protocol
