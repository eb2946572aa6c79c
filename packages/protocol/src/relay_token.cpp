/*
 * Mints and checks signed relay tokens. A token is the base64url text of a compact JSON object
 * with "room", "exp" and, for agent tokens only, "role". That text is followed by a dot and the
 * base64url MAC of it under the key. The public functions differ only in the role they pass: none
 * for client tokens, "agent" for agent tokens. Because verify refuses a token whose role differs,
 * neither kind passes for the other.
 */
#include "harrowlin/protocol/relay_token.h"

#include <boost/json.hpp>
#include <optional>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/base64.h"

namespace harrowlin::protocol {

namespace {

constexpr std::string_view kAgentRole = "agent";

Bytes asBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// role: the payload's "role", or none for a client token.
std::string mint(std::span<const std::uint8_t> key, std::string_view room, std::int64_t expiresAt,
                 std::optional<std::string_view> role) {
    boost::json::object payload;
    payload["room"] = room;
    payload["exp"] = expiresAt;
    if (role) payload["role"] = *role;
    const std::string head = base64URLEncode(asBytes(boost::json::serialize(payload)));
    // The MAC covers the encoded head text, not the JSON bytes, so verify can check it before
    // decoding or parsing anything.
    return head + "." + base64URLEncode(AuthCrypto::mac(key, asBytes(head)));
}

bool verify(std::string_view token, std::span<const std::uint8_t> key, std::string_view room,
            std::int64_t now, std::optional<std::string_view> role) {
    const auto dot = token.find('.');
    // A token without a dot is refused outright.
    if (dot == std::string_view::npos) return false;
    const std::string_view head = token.substr(0, dot);
    const auto signature = base64URLDecode(token.substr(dot + 1));
    // The signature is checked before the head is decoded or parsed, so a head that fails the MAC
    // never reaches the JSON parser.
    if (!signature || !AuthCrypto::verify(key, asBytes(head), *signature)) return false;

    const auto payloadBytes = base64URLDecode(head);
    if (!payloadBytes) return false;
    boost::system::error_code ec;
    const boost::json::value payload = boost::json::parse(
        std::string_view(reinterpret_cast<const char*>(payloadBytes->data()), payloadBytes->size()),
        ec);
    if (ec || !payload.is_object()) return false;
    const auto& object = payload.get_object();
    const auto* tokenRoom = object.if_contains("room");
    const auto* exp = object.if_contains("exp");
    // The room must match exactly and "exp" must be present; its type is judged only at the end.
    if (!tokenRoom || !tokenRoom->is_string() || tokenRoom->get_string() != room || !exp)
        return false;
    const auto* tokenRole = object.if_contains("role");
    // With a role expected, "role" must be exactly that string. Without one, any "role" key
    // refuses the token, even a null one.
    if (role) {
        if (!tokenRole || !tokenRole->is_string() || tokenRole->get_string() != *role) return false;
    } else if (tokenRole) {
        return false;
    }
    // Expiry is strict: with exp 100, a now of 99 passes and a now of 100 fails.
    if (exp->is_int64()) return exp->get_int64() > now;
    if (exp->is_uint64()) return true;  // beyond any int64 clock
    return false;                       // a fraction, a string or anything else is no expiry
}

}  // namespace

std::string mintRelayToken(std::span<const std::uint8_t> key, std::string_view room,
                           std::int64_t expiresAt) {
    return mint(key, room, expiresAt, std::nullopt);
}

bool verifyRelayToken(std::string_view token, std::span<const std::uint8_t> key,
                      std::string_view room, std::int64_t now) {
    return verify(token, key, room, now, std::nullopt);
}

std::string mintAgentRelayToken(std::span<const std::uint8_t> key, std::string_view room,
                                std::int64_t expiresAt) {
    return mint(key, room, expiresAt, kAgentRole);
}

bool verifyAgentRelayToken(std::string_view token, std::span<const std::uint8_t> key,
                           std::string_view room, std::int64_t now) {
    return verify(token, key, room, now, kAgentRole);
}

}  // namespace harrowlin::protocol
