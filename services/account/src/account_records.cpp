/*
 * Writes the service's JSON replies and makes its tokens. Each reply function fills a JsonText (a
 * byte buffer with a JsonWriter on it) and returns a Reply holding that text, a status and any
 * extra headers. The two replies that carry tokens add Cache-Control: no-store. Tokens are random
 * bytes in base64url, and tokenHash gives the hex SHA-256 that is stored in their place.
 */
#include "account_records.h"

#include <ctime>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/base64.h"
#include "harrowlin/protocol/json_coding.h"
#include "harrowlin/protocol/pairing_secret.h"

namespace harrowlin::account {

namespace {

namespace http = boost::beast::http;

constexpr std::size_t kTokenBytes = 32;

// Converts seconds since the epoch to UTC ISO 8601. For example, 0 gives 1970-01-01T00:00:00Z, 20
// characters, well within the 32-byte buffer.
std::string isoTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// bytes_ is declared before writer_, so it is built first and can be handed to the writer in the
// constructor. text() copies whatever the writer has put there.
class JsonText {
  public:
    JsonText() : writer_(bytes_) {}
    protocol::json::JsonWriter& operator*() { return writer_; }
    protocol::json::JsonWriter* operator->() { return &writer_; }
    std::string text() const { return {bytes_.begin(), bytes_.end()}; }

  private:
    protocol::Bytes bytes_;
    protocol::json::JsonWriter writer_;
};

// An absent value leaves out the key altogether rather than writing null.
void writeOptional(protocol::json::JsonWriter& out, std::string_view key,
                   const std::optional<std::string>& value) {
    if (!value) return;
    out.key(key);
    out.string(*value);
}

void writeUser(protocol::json::JsonWriter& out, const User& user) {
    out.beginObject();
    out.key("id");
    out.string(user.id);
    out.key("provider");
    out.string(user.provider);
    writeOptional(out, "email", user.email);
    writeOptional(out, "displayName", user.displayName);
    out.endObject();
}

void writeDevice(protocol::json::JsonWriter& out, const Device& device) {
    out.beginObject();
    out.key("id");
    out.string(device.id);
    out.key("name");
    out.string(device.name);
    out.key("platform");
    out.string(device.platform);
    out.key("status");
    // Every device is reported as active; no other status is ever written.
    out.string("active");
    writeOptional(out, "pairingFingerprint", device.pairingFingerprint);
    out.key("createdAt");
    out.string(isoTime(device.createdAt));
    // lastSeenAt is turned into ISO text only when present, and the two ports are written as JSON
    // integers under the same rule.
    if (device.lastSeenAt) writeOptional(out, "lastSeenAt", isoTime(*device.lastSeenAt));
    writeOptional(out, "lastHost", device.lastHost);
    if (device.lastControlPort) {
        out.key("lastControlPort");
        out.integer(*device.lastControlPort);
    }
    if (device.lastMediaPort) {
        out.key("lastMediaPort");
        out.integer(*device.lastMediaPort);
    }
    out.endObject();
}

}  // namespace

Reply failure(http::status status, std::string_view message) {
    JsonText json;
    json->beginObject();
    json->key("error");
    json->string(message);
    json->endObject();
    return {status, json.text(), {}};
}

Reply userReply(const User& user) {
    JsonText json;
    writeUser(*json, user);
    return {http::status::ok, json.text(), {}};
}

Reply deviceReply(const Device& device, http::status status) {
    JsonText json;
    writeDevice(*json, device);
    return {status, json.text(), {}};
}

Reply devicesReply(const std::vector<Device>& devices) {
    JsonText json;
    json->beginArray();
    for (const auto& device : devices) writeDevice(*json, device);
    json->endArray();
    return {http::status::ok, json.text(), {}};
}

Reply tokensReply(const std::string& accessToken, const std::string& refreshToken,
                  const User& user) {
    JsonText json;
    json->beginObject();
    json->key("accessToken");
    json->string(accessToken);
    json->key("refreshToken");
    json->string(refreshToken);
    json->key("user");
    writeUser(*json, user);
    json->endObject();
    return {http::status::ok, json.text(), {{http::field::cache_control, "no-store"}}};
}

Reply relayTokenReply(const std::string& token, const std::string& room,
                      std::int64_t expiresInSeconds) {
    JsonText json;
    json->beginObject();
    json->key("token");
    json->string(token);
    json->key("room");
    json->string(room);
    json->key("expiresInSeconds");
    json->integer(expiresInSeconds);
    json->endObject();
    return {http::status::ok, json.text(), {{http::field::cache_control, "no-store"}}};
}

// Takes 32 bytes from AuthCrypto::randomNonce, so every token carries 256 random bits.
std::string newToken() {
    return protocol::base64URLEncode(protocol::AuthCrypto::randomNonce(kTokenBytes));
}

// Returns SHA-256 as hex: 64 characters for any token, so the stored form does not show the
// token's length.
std::string tokenHash(std::string_view token) {
    return protocol::hexString(protocol::AuthCrypto::sha256(token));
}

}  // namespace harrowlin::account
