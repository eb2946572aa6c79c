#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace harrowlin::protocol {

// Relay tokens, signed with a key that the relay shares with whoever issues them:
//
//   token   = B64URL(payload) "." B64URL(HMAC-SHA256(key, B64URL(payload)))
//   payload = {"room":"<fingerprint>","exp":<expiry, integer Unix seconds>}      a client's
//   payload = {"room":"<fingerprint>","exp":<expiry>,"role":"agent"}             an agent's
//
// B64URL is base64url without padding; the MAC is computed over the first part's ASCII text.
// Client tokens come from the account service; agent tokens from the relay's operator. A client
// token carries no "role" and an agent token's is "agent", so neither opens the other's side.

// A client token for the room that expires at expiresAt (Unix seconds).
std::string mintRelayToken(std::span<const std::uint8_t> key, std::string_view room,
                           std::int64_t expiresAt);

// Whether the token is a client token of the key's (signature compared in constant time): its
// payload a JSON object without "role", whose "room" is this room and whose "exp" is an integer
// later than now.
bool verifyRelayToken(std::string_view token, std::span<const std::uint8_t> key,
                      std::string_view room, std::int64_t now);

// An agent token for the room that expires at expiresAt (Unix seconds).
std::string mintAgentRelayToken(std::span<const std::uint8_t> key, std::string_view room,
                                std::int64_t expiresAt);

// Whether the token is an agent token of the key's: as verifyRelayToken, with "role" "agent".
bool verifyAgentRelayToken(std::string_view token, std::span<const std::uint8_t> key,
                           std::string_view room, std::int64_t now);

}  // namespace harrowlin::protocol
