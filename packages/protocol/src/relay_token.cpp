#include "harrowlin/protocol/relay_token.h"

#include <boost/json.hpp>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/base64.h"

namespace harrowlin::protocol {

namespace {

Bytes asBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace

std::string mintRelayToken(std::span<const std::uint8_t> key, std::string_view room,
                           std::int64_t expiresAt) {
    boost::json::object payload;
    payload["room"] = room;
    payload["exp"] = expiresAt;
    const std::string head = base64URLEncode(asBytes(boost::json::serialize(payload)));
    return head + "." + base64URLEncode(AuthCrypto::mac(key, asBytes(head)));
}

bool verifyRelayToken(std::string_view token, std::span<const std::uint8_t> key,
                      std::string_view room, std::int64_t now) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view head = token.substr(0, dot);
    const auto signature = base64URLDecode(token.substr(dot + 1));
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
    if (!tokenRoom || !tokenRoom->is_string() || tokenRoom->get_string() != room || !exp)
        return false;
    if (exp->is_int64()) return exp->get_int64() > now;
    if (exp->is_uint64()) return true;  // beyond any int64 clock
    return false;                       // a fraction, a string or anything else is no expiry
}

}  // namespace harrowlin::protocol
