#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::relay {

// Relay tokens, issued by the account service and checked here with the key both share:
//
//   token   = B64URL(payload) "." B64URL(HMAC-SHA256(key, B64URL(payload)))
//   payload = {"room":"<fingerprint>","exp":<expiry, integer Unix seconds>}
//
// B64URL is base64url without padding; the MAC is computed over the first part's ASCII text.

// The token for a room, valid until exp. Tests and the benchmark make their tokens with it.
std::string makeRelayToken(std::span<const std::uint8_t> key, std::string_view room, std::int64_t exp);

// Whether the token's signature is the key's (compared in constant time), its payload a JSON
// object whose "room" is this room and whose "exp" is an integer later than now.
bool verifyRelayToken(std::string_view token, std::span<const std::uint8_t> key, std::string_view room,
                      std::int64_t now);

// Base64url without padding, and its strict inverse (nothing for anything else).
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
std::optional<protocol::Bytes> base64UrlDecode(std::string_view text);

}  // namespace harrowlin::relay
