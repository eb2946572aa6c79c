/*
 * Makes and checks relay tokens: base64url of a JSON object holding the room and an expiry in
 * seconds, a dot, then base64url of a MAC over that first part's text. Verification checks the MAC
 * before decoding or parsing anything, then requires the room to match exactly and the expiry to
 * lie after now.
 */
#include "harrowlin/relay/relay_token.h"

#include <boost/json.hpp>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/base64.h"

namespace harrowlin::relay {

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string text = protocol::base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

std::optional<protocol::Bytes> base64UrlDecode(std::string_view text) {
    // A length of 1 modulo 4 cannot come from any bytes; the strict decoder refuses it as well as
    // characters outside the alphabet and non-zero trailing bits.
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') return std::nullopt;  // not the url alphabet
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // Restores padding to a multiple of four: 22 characters get (4 - 2) % 4 = 2 '=', while 24 get
    // none.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return protocol::base64Decode(standard);
}

namespace {

protocol::Bytes asBytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::string makeRelayToken(std::span<const std::uint8_t> key, std::string_view room, std::int64_t exp) {
    boost::json::object payload;
    payload["room"] = room;
    payload["exp"] = exp;
    const std::string head = base64UrlEncode(asBytes(boost::json::serialize(payload)));
    // The MAC covers the encoded head's characters rather than the JSON, so a verifier checks
    // exactly the text it received without encoding anything again.
    return head + "." + base64UrlEncode(protocol::AuthCrypto::mac(key, asBytes(head)));
}

bool verifyRelayToken(std::string_view token, std::span<const std::uint8_t> key, std::string_view room,
                      std::int64_t now) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view head = token.substr(0, dot);
    const auto signature = base64UrlDecode(token.substr(dot + 1));
    // Nothing in the head is decoded or parsed until the MAC over its text holds.
    if (!signature || !protocol::AuthCrypto::verify(key, asBytes(head), *signature)) return false;

    const auto payloadBytes = base64UrlDecode(head);
    if (!payloadBytes) return false;
    boost::system::error_code ec;
    const boost::json::value payload =
        boost::json::parse(std::string_view(reinterpret_cast<const char*>(payloadBytes->data()), payloadBytes->size()), ec);
    if (ec || !payload.is_object()) return false;
    const auto& object = payload.get_object();
    const auto* tokenRoom = object.if_contains("room");
    const auto* exp = object.if_contains("exp");
    if (!tokenRoom || !tokenRoom->is_string() || tokenRoom->get_string() != room || !exp) return false;
    // Strictly greater: a token whose expiry equals now is already refused.
    if (exp->is_int64()) return exp->get_int64() > now;
    if (exp->is_uint64()) return true;  // beyond any int64 clock
    return false;                       // a fraction, a string or anything else is no expiry
}

}  // namespace harrowlin::relay
