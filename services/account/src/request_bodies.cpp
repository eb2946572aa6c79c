/*
 * Turns the raw JSON bodies of account requests into typed structs and rejects any that break the
 * service's limits by throwing BadRequest. The JsonFields specializations tell the shared JSON
 * decoder which key fills which member of each body. Each public function first decodes through
 * decode<Body>, which converts decoding failures into BadRequest, and then checks the decoded
 * fields with requireText, requireFingerprint, requirePort or isHost. Checks run in order and stop
 * at the first failure, so the caller only ever sees the message of the first problem found.
 */
#include "harrowlin/account/request_bodies.h"

#include <boost/asio/ip/address.hpp>
#include <tuple>

#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/json_coding.h"

namespace harrowlin::protocol::json {

namespace bodies = account::request_bodies;

// Maps the JSON keys of a Login body onto its members; the specializations below do the same for
// the other bodies, and decodeValue reads these lists.
template <>
struct JsonFields<bodies::Login> {
    static constexpr auto list = std::make_tuple(field("provider", &bodies::Login::provider),
                                                 field("token", &bodies::Login::token));
};
template <>
struct JsonFields<bodies::Refresh> {
    static constexpr auto list =
        std::make_tuple(field("refreshToken", &bodies::Refresh::refreshToken));
};
template <>
struct JsonFields<bodies::NewDevice> {
    static constexpr auto list = std::make_tuple(
        field("name", &bodies::NewDevice::name), field("platform", &bodies::NewDevice::platform),
        field("pairingFingerprint", &bodies::NewDevice::pairingFingerprint));
};
template <>
struct JsonFields<bodies::Rename> {
    static constexpr auto list = std::make_tuple(field("name", &bodies::Rename::name));
};
template <>
struct JsonFields<bodies::Connection> {
    // The ports are decoded as plain numbers; connection() then holds each to the range 1 to
    // 65535.
    static constexpr auto list =
        std::make_tuple(field("host", &bodies::Connection::host),
                        field("controlPort", &bodies::Connection::controlPort),
                        field("mediaPort", &bodies::Connection::mediaPort));
};
template <>
struct JsonFields<bodies::RelayToken> {
    static constexpr auto list =
        std::make_tuple(field("fingerprint", &bodies::RelayToken::fingerprint));
};

}  // namespace harrowlin::protocol::json

namespace harrowlin::account::request_bodies {

namespace {

// A provider's credential: GitHub codes are short, Google's ID tokens about a kilobyte.
constexpr std::size_t kMaxCredentialBytes = 8 * 1024;
// The limits are in bytes, not characters: a 200-byte name in UTF-8 may hold fewer than 200
// letters.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxPlatformBytes = 32;

// `what` labels both parse errors and the decoding Location, so messages name the body. Only
// DecodingError becomes BadRequest; any other exception passes through unchanged.
template <class Body>
Body decode(std::string_view text, std::string_view what) {
    try {
        const auto document = protocol::json::parse(text, what);
        return protocol::json::decodeValue<Body>(document, protocol::json::Location(what));
    } catch (const protocol::DecodingError& error) {
        throw BadRequest(error.what());
    }
}

// Rejects empty text, text over maxBytes, and any byte below 0x20 or equal to 0x7f, so tabs and
// newlines fail too: "a\tb" stops at 0x09. Bytes of 0x80 and above pass, so UTF-8 text is
// accepted.
void requireText(const std::string& value, std::string_view key, std::size_t maxBytes) {
    if (value.empty()) throw BadRequest("\"" + std::string(key) + "\" is empty");
    if (value.size() > maxBytes) {
        throw BadRequest("\"" + std::string(key) + "\" is longer than " + std::to_string(maxBytes) +
                         " bytes");
    }
    // Reading unsigned char keeps bytes of 0x80 and above from turning negative and being caught
    // by the c < 0x20 test.
    for (const unsigned char c : value) {
        if (c < 0x20 || c == 0x7f)
            throw BadRequest("\"" + std::string(key) + "\" holds a control character");
    }
}

void requireFingerprint(const std::string& value, std::string_view key) {
    if (!isFingerprint(value)) {
        throw BadRequest("\"" + std::string(key) + "\" is not 64 lowercase hexadecimal digits");
    }
}

// Both ends are inclusive: 1 and 65535 pass, while 0 and 65536 fail.
void requirePort(std::int64_t port, std::string_view key) {
    if (port < 1 || port > 65535)
        throw BadRequest("\"" + std::string(key) + "\" is not a port from 1 to 65535");
}

}  // namespace

// Exactly 64 characters, each 0-9 or a-f; an uppercase digit such as 'A' makes the text fail.
bool isFingerprint(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// An IPv4 or IPv6 address that make_address accepts passes at once. Otherwise the text must be a
// host name of 253 bytes at most, made of dot-separated labels of 1 to 63 letters, digits or
// hyphens, where no label starts or ends with a hyphen. For example, "a..b" fails at its second
// dot, "-a" fails at the hyphen, and "host.example." fails because of its trailing dot.
bool isHost(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(text), ec);
    if (!ec) return true;
    std::size_t label = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            // label == 0 catches a leading dot and a doubled dot. Once label is above zero, i is
            // too, so reading text[i - 1] stays in range.
            if (label == 0 || text[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A hyphen is allowed only after at least one character of the same label.
        if (!letterOrDigit && !(c == '-' && label > 0)) return false;
        if (++label > 63) return false;
    }
    // An empty last label (a trailing dot) and a trailing hyphen both fail here.
    return label > 0 && text.back() != '-';
}

Login login(std::string_view body) {
    auto result = decode<Login>(body, "login");
    // Provider names are compared exactly, so "GitHub" is refused.
    if (result.provider != "github" && result.provider != "google") {
        throw BadRequest("\"provider\" is neither \"github\" nor \"google\"");
    }
    requireText(result.token, "token", kMaxCredentialBytes);
    return result;
}

Refresh refresh(std::string_view body) {
    auto result = decode<Refresh>(body, "refresh");
    requireText(result.refreshToken, "refreshToken", kMaxCredentialBytes);
    return result;
}

NewDevice newDevice(std::string_view body) {
    auto result = decode<NewDevice>(body, "device");
    requireText(result.name, "name", kMaxNameBytes);
    requireText(result.platform, "platform", kMaxPlatformBytes);
    // The pairing fingerprint is optional and is checked only when the body carries one.
    if (result.pairingFingerprint)
        requireFingerprint(*result.pairingFingerprint, "pairingFingerprint");
    return result;
}

Rename rename(std::string_view body) {
    auto result = decode<Rename>(body, "rename");
    requireText(result.name, "name", kMaxNameBytes);
    return result;
}

Connection connection(std::string_view body) {
    auto result = decode<Connection>(body, "connection");
    if (!isHost(result.host)) throw BadRequest("\"host\" is not a host name or address");
    requirePort(result.controlPort, "controlPort");
    requirePort(result.mediaPort, "mediaPort");
    return result;
}

RelayToken relayToken(std::string_view body) {
    auto result = decode<RelayToken>(body, "relay token");
    requireFingerprint(result.fingerprint, "fingerprint");
    return result;
}

}  // namespace harrowlin::account::request_bodies
