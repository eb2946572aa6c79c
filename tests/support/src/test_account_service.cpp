/*
 * Runs a small HTTP/1.1 account service on a loopback port for tests. It offers sign-in with
 * identities the test registers, bearer-token sessions, per-user device records and relay tokens
 * signed with a relay key. TestAccountService forwards every call to a Server that runs an
 * io_context on its own thread. accept spawns one serve coroutine per connection; serve records
 * each request and answers it either from the first matching scripted reply or through the
 * built-in routing in respond. All shared state sits behind one mutex, so calls from the test
 * thread and the network coroutines may overlap; everything is kept in memory only.
 */
#include "harrowlin/testing/test_account_service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "harrowlin/protocol/relay_token.h"

namespace harrowlin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Two lowercase hex digits per byte, high nibble first: the byte 0xA3 becomes "a3", and 16 bytes
// give 32 characters.
std::string randomHex(std::size_t byteCount) {
    std::vector<std::uint8_t> bytes(byteCount);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// UTC time to whole seconds with a trailing Z; the 20 characters and terminator fit in the 32-byte
// buffer.
std::string nowText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// An answer of the service's own.
struct Answer {
    // The default is 200 with an empty body, which serve sends without a content type.
    int status = 200;
    std::string body;
};

Answer jsonAnswer(int status, const json::value& value) {
    return {status, json::serialize(value)};
}

Answer errorAnswer(int status, std::string_view message) {
    return jsonAnswer(status, json::object{{"error", message}});
}

struct User {
    std::string id;
    std::string provider;
    std::optional<std::string> email;
    std::optional<std::string> displayName;
};

struct Device {
    std::string id;
    std::string userID;
    std::string name;
    std::string platform;
    // Every device created by the shown code starts with this status.
    std::string status = "registered";
    std::optional<std::string> pairingFingerprint;
    std::string createdAt;
    std::optional<std::string> lastSeenAt;
    std::optional<std::string> lastHost;
    std::optional<std::int64_t> lastControlPort;
    std::optional<std::int64_t> lastMediaPort;
};

// Absent optional fields are left out of the object rather than written as null.
json::value userJSON(const User& user) {
    json::object object{{"id", user.id}, {"provider", user.provider}};
    if (user.email) object["email"] = *user.email;
    if (user.displayName) object["displayName"] = *user.displayName;
    return object;
}

json::value deviceJSON(const Device& device) {
    json::object object{{"id", device.id},
                        {"name", device.name},
                        {"platform", device.platform},
                        {"status", device.status},
                        {"createdAt", device.createdAt}};
    if (device.pairingFingerprint) object["pairingFingerprint"] = *device.pairingFingerprint;
    if (device.lastSeenAt) object["lastSeenAt"] = *device.lastSeenAt;
    if (device.lastHost) object["lastHost"] = *device.lastHost;
    if (device.lastControlPort) object["lastControlPort"] = *device.lastControlPort;
    if (device.lastMediaPort) object["lastMediaPort"] = *device.lastMediaPort;
    return object;
}

// The body as a JSON object, or nothing.
std::optional<json::object> objectBody(const std::string& body) {
    // The error-code overload is used so a malformed body gives nullopt instead of throwing.
    boost::system::error_code error;
    json::value value = json::parse(body, error);
    if (error || !value.is_object()) return std::nullopt;
    return value.as_object();
}

// Returns null both when the key is missing and when its value is not a string, so callers treat
// the two alike.
const json::string* stringMember(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

std::optional<std::int64_t> integerMember(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    // Only values held as int64 count: a port written as 5000.0 parses as a double and is
    // rejected.
    if (!value || !value->is_int64()) return std::nullopt;
    return value->as_int64();
}

}  // namespace

// Names compare case-insensitively and the first matching header wins; later duplicates are
// ignored.
std::optional<std::string> TestAccountService::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (boost::urls::grammar::ci_is_equal(key, name)) return value;
    return std::nullopt;
}

class TestAccountService::Server {
  public:
    // An empty key is replaced by 32 random bytes, readable afterwards through relayKey().
    Server(std::vector<std::uint8_t> relayKey, std::chrono::seconds relayTokenLifetime)
        : relayKey_(std::move(relayKey)), relayTokenLifetime_(relayTokenLifetime) {
        if (relayKey_.empty()) {
            relayKey_.resize(32);
            if (RAND_bytes(relayKey_.data(), static_cast<int>(relayKey_.size())) != 1)
                throw std::runtime_error("RAND_bytes failed");
        }
        // Binding port 0 lets the system pick a free port, which is read back once the socket is
        // listening.
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The accept coroutine is queued before run starts, so the context has work and run does
        // not return at once.
        asio::co_spawn(context_, accept(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }

    ~Server() {
        // Connections, waits that never answer and the acceptor all end with the context.
        context_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    const std::vector<std::uint8_t>& relayKey() const { return relayKey_; }

    void addIdentity(Identity identity) {
        std::lock_guard lock(mutex_);
        identities_.push_back(std::move(identity));
    }

    void script(ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(reply));
    }

    // A copy is returned under the lock, so the caller's list does not change as later requests
    // arrive.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            // Any accept error, such as the acceptor closing, ends the loop, and no further
            // connections are taken.
            if (error) co_return;
            asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // The buffer outlives each request so bytes the client sent ahead for the next request are
        // parsed on the next pass.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // 1 << 20 is 1,048,576 bytes; a larger body makes the read fail and the connection
            // close.
            parser.body_limit(1 << 20);
            // A connection idle for 60 seconds fails its read and closes.
            stream.expires_after(std::chrono::seconds(60));
            auto [readError, readBytes] = co_await http::async_read(
                stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (readError) co_return;
            http::request<http::string_body> request = parser.release();

            Request recorded;
            recorded.method = std::string(request.method_string());
            recorded.target = std::string(request.target());
            // The query is cut off: "/devices/lookup?fingerprint=ab" gives the path
            // "/devices/lookup".
            recorded.path = recorded.target.substr(0, recorded.target.find('?'));
            for (const auto& field : request)
                recorded.headers.emplace_back(std::string(field.name_string()),
                                              std::string(field.value()));
            recorded.body = request.body();

            std::optional<ScriptedReply> scripted;
            Answer answer;
            {
                // Recording, script matching and built-in handling share one lock, so requests()
                // never misses a request that has already been handled.
                std::lock_guard lock(mutex_);
                requests_.push_back(recorded);
                // Scripts are searched in the order they were added; an empty method or path
                // matches anything, and the match is removed, so each script answers one request.
                // A script with only path "/auth/me" answers the next request to that path
                // whatever its method.
                auto found = std::find_if(scripts_.begin(), scripts_.end(), [&](const auto& s) {
                    return (s.method.empty() || s.method == recorded.method) &&
                           (s.path.empty() || s.path == recorded.path);
                });
                if (found != scripts_.end()) {
                    scripted = std::move(*found);
                    scripts_.erase(found);
                } else {
                    answer = respond(recorded);
                }
            }

            // The idle timeout is cleared and the coroutine waits on a timer set to the latest
            // time point, keeping the connection open unanswered until the context stops.
            if (scripted && scripted->neverAnswer) {
                stream.expires_never();
                asio::steady_timer forever(context_, asio::steady_timer::time_point::max());
                co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            // The raw bytes go out unchanged and the socket is shut both ways; a failed write is
            // ignored.
            if (scripted && scripted->raw) {
                co_await asio::async_write(stream, asio::buffer(*scripted->raw),
                                           asio::as_tuple(asio::use_awaitable));
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }

            http::response<http::string_body> response;
            // The response copies the request's HTTP version and keep-alive choice.
            response.version(request.version());
            response.keep_alive(request.keep_alive());
            if (scripted) {
                response.result(static_cast<unsigned>(scripted->status));
                response.body() = scripted->body;
                if (!scripted->body.empty())
                    response.set(http::field::content_type, scripted->contentType);
                // Scripted headers are set after the content type, so a scripted Content-Type
                // replaces it.
                for (const auto& [name, value] : scripted->headers) response.set(name, value);
            } else {
                response.result(static_cast<unsigned>(answer.status));
                response.body() = answer.body;
                if (!answer.body.empty())
                    response.set(http::field::content_type, "application/json");
            }
            // Sets Content-Length from the body, so a scripted reply cannot choose its own.
            response.prepare_payload();
            auto [writeError, written] =
                co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
            // The connection closes after a write error or when the client did not ask for
            // keep-alive.
            if (writeError || !response.keep_alive()) co_return;
        }
    }

    // The service's own answer; under the mutex.
    Answer respond(const Request& request) {
        const std::string& method = request.method;
        const std::string& path = request.path;

        // Login and refresh are the only routes without a bearer token; the method is checked
        // before the body, so a GET here gets 405 whatever it carries.
        if (path == "/auth/login" || path == "/auth/refresh") {
            if (method != "POST") return errorAnswer(405, "method not allowed");
            auto body = objectBody(request.body);
            if (!body) return errorAnswer(400, "expected a JSON object");
            if (path == "/auth/login") return login(*body);
            return refresh(*body);
        }

        // Everything else needs a signed-in user.
        const User* user = bearerUser(request);
        // For /auth/me and /relay/token the method is checked before sign-in, so an unsigned PUT
        // gets 405; under /devices sign-in is checked first.
        if (path == "/auth/me") {
            if (method != "GET") return errorAnswer(405, "method not allowed");
            if (!user) return errorAnswer(401, "not signed in");
            return jsonAnswer(200, userJSON(*user));
        }
        if (path == "/relay/token") {
            if (method != "POST") return errorAnswer(405, "method not allowed");
            if (!user) return errorAnswer(401, "not signed in");
            return relayToken(*user, request.body);
        }
        // A path such as "/devicesx" matches neither test and falls through to 404.
        if (path == "/devices" || path.starts_with("/devices/")) {
            if (!user) return errorAnswer(401, "not signed in");
            return devices(*user, request);
        }
        return errorAnswer(404, "not found");
    }

    // The scheme must be exactly "Bearer " with one space, whose 7 characters substr(7) skips; a
    // token whose user is no longer in users_ counts as signed out.
    const User* bearerUser(const Request& request) const {
        auto authorization = request.header("Authorization");
        if (!authorization || !authorization->starts_with("Bearer ")) return nullptr;
        auto found = accessTokens_.find(authorization->substr(7));
        if (found == accessTokens_.end()) return nullptr;
        auto user = users_.find(found->second);
        return user == users_.end() ? nullptr : &user->second;
    }

    // Each call mints a new pair of 35 characters each (3-character prefix plus 32 hex digits);
    // earlier access tokens for the same user stay valid, as nothing here removes them.
    Answer issueTokens(const User& user) {
        const std::string access = "at-" + randomHex(16);
        const std::string refresh = "rt-" + randomHex(16);
        accessTokens_[access] = user.id;
        refreshTokens_[refresh] = user.id;
        return jsonAnswer(
            200, json::object{
                     {"accessToken", access}, {"refreshToken", refresh}, {"user", userJSON(user)}});
    }

    // The first identity matching both provider and token wins, and the stored user is overwritten
    // from it on every login, so a changed email shows after the next login.
    Answer login(const json::object& body) {
        const json::string* provider = stringMember(body, "provider");
        const json::string* token = stringMember(body, "token");
        if (!provider || !token) return errorAnswer(400, "provider and token are required");
        for (const Identity& identity : identities_) {
            if (identity.provider != *provider || identity.token != *token) continue;
            User& user = users_[identity.userID];
            user = {identity.userID, identity.provider, identity.email, identity.displayName};
            return issueTokens(user);
        }
        return errorAnswer(401, "invalid credentials");
    }

    // The old refresh token is erased before new tokens are issued; a second use of it gets 401.
    Answer refresh(const json::object& body) {
        const json::string* token = stringMember(body, "refreshToken");
        if (!token) return errorAnswer(400, "refreshToken is required");
        auto found = refreshTokens_.find(std::string(*token));
        if (found == refreshTokens_.end()) return errorAnswer(401, "invalid refresh token");
        const std::string userID = found->second;
        refreshTokens_.erase(found);  // a refresh token is used once
        // The user always exists here, since refresh tokens come only from issueTokens and no code
        // removes users.
        return issueTokens(users_.at(userID));
    }

    // The caller must own a device whose pairing fingerprint equals the one asked for; the
    // fingerprint also names the room. Expiry is the current Unix time plus the lifetime, so a
    // 300-second lifetime expires 300 seconds from now.
    Answer relayToken(const User& user, const std::string& text) {
        auto body = objectBody(text);
        const json::string* fingerprint = body ? stringMember(*body, "fingerprint") : nullptr;
        if (!fingerprint) return errorAnswer(400, "fingerprint is required");
        const bool owned = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) {
            return d.userID == user.id && d.pairingFingerprint == std::string_view(*fingerprint);
        });
        if (!owned) return errorAnswer(403, "no device of yours has that fingerprint");
        const std::int64_t expiresAt = std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count() +
                                       relayTokenLifetime_.count();
        const std::string token = protocol::mintRelayToken(relayKey_, *fingerprint, expiresAt);
        return jsonAnswer(200, json::object{{"token", token},
                                            {"room", *fingerprint},
                                            {"expiresInSeconds", relayTokenLifetime_.count()}});
    }

    // Matches only the caller's own devices, so another user's device id is handled as not found.
    Device* ownDevice(const User& user, std::string_view id) {
        for (Device& device : devices_)
            if (device.userID == user.id && device.id == id) return &device;
        return nullptr;
    }

    Answer devices(const User& user, const Request& request) {
        const std::string& method = request.method;
        const std::string& path = request.path;
        // GET lists only the caller's devices, in creation order.
        if (path == "/devices") {
            if (method == "GET") {
                json::array list;
                for (const Device& device : devices_)
                    if (device.userID == user.id) list.push_back(deviceJSON(device));
                return jsonAnswer(200, list);
            }
            if (method != "POST") return errorAnswer(405, "method not allowed");
            auto body = objectBody(request.body);
            const json::string* name = body ? stringMember(*body, "name") : nullptr;
            const json::string* platform = body ? stringMember(*body, "platform") : nullptr;
            if (!name || !platform) return errorAnswer(400, "name and platform are required");
            Device device;
            // A pairingFingerprint that is present but not a string gives 400; one already used by
            // another device of the same user gives 409. Different users may share a fingerprint,
            // and devices without one never conflict.
            if (body->contains("pairingFingerprint")) {
                const json::string* fingerprint = stringMember(*body, "pairingFingerprint");
                if (!fingerprint) return errorAnswer(400, "pairingFingerprint must be a string");
                device.pairingFingerprint = std::string(*fingerprint);
                for (const Device& other : devices_)
                    if (other.userID == user.id &&
                        other.pairingFingerprint == device.pairingFingerprint)
                        return errorAnswer(409, "device already registered");
            }
            // The counter is shared across users and never reused after a delete: dev-1, dev-2,
            // and so on.
            device.id = "dev-" + std::to_string(++deviceCounter_);
            device.userID = user.id;
            device.name = *name;
            device.platform = *platform;
            device.createdAt = nowText();
            devices_.push_back(device);
            return jsonAnswer(201, deviceJSON(device));
        }
        if (path == "/devices/lookup") {
            if (method != "GET") return errorAnswer(405, "method not allowed");
            // The full target is parsed to reach the query; "?fingerprint" without "=" has no
            // value and gets 400.
            auto target = boost::urls::parse_origin_form(request.target);
            if (!target) return errorAnswer(400, "bad target");
            auto params = target->params();
            auto fingerprint = params.find("fingerprint");
            if (fingerprint == params.end() || !(*fingerprint).has_value)
                return errorAnswer(400, "fingerprint is required");
            for (const Device& device : devices_)
                if (device.userID == user.id && device.pairingFingerprint == (*fingerprint).value)
                    return jsonAnswer(200, deviceJSON(device));
            return errorAnswer(404, "no such device");
        }

        // /devices/<id> and /devices/<id>/connection
        std::string_view rest = std::string_view(path).substr(std::string_view("/devices/").size());
        // "/devices/dev-3/connection" gives rest "dev-3" with connection set; "/devices/dev-3/x"
        // and "/devices/" give 404.
        const bool connection = rest.ends_with("/connection");
        if (connection) rest.remove_suffix(std::string_view("/connection").size());
        if (rest.empty() || rest.find('/') != std::string_view::npos)
            return errorAnswer(404, "not found");
        // The lookup happens before the method check, but a GET on an existing /devices/<id> still
        // gets 405 further down.
        Device* device = ownDevice(user, rest);
        if (connection) {
            if (method != "POST") return errorAnswer(405, "method not allowed");
            if (!device) return errorAnswer(404, "no such device");
            auto body = objectBody(request.body);
            const json::string* host = body ? stringMember(*body, "host") : nullptr;
            auto controlPort = body ? integerMember(*body, "controlPort") : std::nullopt;
            auto mediaPort = body ? integerMember(*body, "mediaPort") : std::nullopt;
            // Both ports must be JSON integers; their range is not checked, so 70000 is stored as
            // given.
            if (!host || !controlPort || !mediaPort)
                return errorAnswer(400, "host, controlPort and mediaPort are required");
            device->lastHost = std::string(*host);
            device->lastControlPort = controlPort;
            device->lastMediaPort = mediaPort;
            // Only these connection reports set lastSeenAt.
            device->lastSeenAt = nowText();
            return jsonAnswer(200, deviceJSON(*device));
        }
        if (method == "PATCH") {
            if (!device) return errorAnswer(404, "no such device");
            auto body = objectBody(request.body);
            const json::string* name = body ? stringMember(*body, "name") : nullptr;
            if (!name) return errorAnswer(400, "name is required");
            device->name = *name;
            return jsonAnswer(200, deviceJSON(*device));
        }
        if (method == "DELETE") {
            if (!device) return errorAnswer(404, "no such device");
            // The device is matched by address, the pointer ownDevice returned; nothing uses that
            // pointer afterwards, since erasing moves the later elements.
            std::erase_if(devices_, [&](const Device& d) { return &d == device; });
            // A 204 has an empty body, so serve adds no content type.
            return {204, {}};
        }
        return errorAnswer(405, "method not allowed");
    }

    // Not const because the constructor fills in a random key when given none.
    std::vector<std::uint8_t> relayKey_;
    const std::chrono::seconds relayTokenLifetime_;
    // context_ is declared before acceptor_, which is built on it, so the context is constructed
    // before the acceptor and destroyed after it.
    asio::io_context context_;
    tcp::acceptor acceptor_{context_};
    std::uint16_t port_ = 0;
    std::thread thread_;

    // Mutable so the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::deque<ScriptedReply> scripts_;
    std::vector<Identity> identities_;
    std::map<std::string, User> users_;
    std::map<std::string, std::string> accessTokens_;   // token -> user id
    std::map<std::string, std::string> refreshTokens_;  // token -> user id
    std::vector<Device> devices_;
    std::uint64_t deviceCounter_ = 0;
};

TestAccountService::TestAccountService(std::vector<std::uint8_t> relayKey,
                                       std::chrono::seconds relayTokenLifetime)
    : server_(std::make_unique<Server>(std::move(relayKey), relayTokenLifetime)) {}

TestAccountService::~TestAccountService() = default;

std::string TestAccountService::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::uint16_t TestAccountService::port() const {
    return server_->port();
}

void TestAccountService::addIdentity(Identity identity) {
    server_->addIdentity(std::move(identity));
}

void TestAccountService::script(ScriptedReply reply) {
    server_->script(std::move(reply));
}

std::vector<TestAccountService::Request> TestAccountService::requests() const {
    return server_->requests();
}

const std::vector<std::uint8_t>& TestAccountService::relayKey() const {
    return server_->relayKey();
}

}  // namespace harrowlin::testing
