#include "harrowlin/account/account_server.h"

#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "account_log.h"
#include "address_limits.h"
#include "database_pool.h"
#include "harrowlin/account/account_storage.h"
#include "harrowlin/account/identity_providers.h"
#include "harrowlin/account/request_bodies.h"
#include "harrowlin/net/server_connection.h"
#include "harrowlin/net/server_listener.h"
#include "harrowlin/program/connection_count.h"
#include "harrowlin/net/server_tls.h"
#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/base64.h"
#include "harrowlin/protocol/json_coding.h"
#include "harrowlin/protocol/relay_token.h"

namespace harrowlin::account {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kTokenBytes = 32;

void logLine(const std::string& text) {
    accountLog().line(text);
}

std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string isoTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Tokens are kept only as this: whoever reads the database cannot sign in with what it holds.
std::string tokenHash(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string newToken() {
    return protocol::base64URLEncode(protocol::AuthCrypto::randomNonce(kTokenBytes));
}

// An answer: status, JSON body (empty for none) and extra headers.
struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::vector<std::pair<http::field, std::string>> headers;
};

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

Reply failure(http::status status, std::string_view message) {
    JsonText json;
    json->beginObject();
    json->key("error");
    json->string(message);
    json->endObject();
    return {status, json.text(), {}};
}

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
    out.string("active");
    writeOptional(out, "pairingFingerprint", device.pairingFingerprint);
    out.key("createdAt");
    out.string(isoTime(device.createdAt));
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

Reply deviceReply(const Device& device, http::status status = http::status::ok) {
    JsonText json;
    writeDevice(*json, device);
    return {status, json.text(), {}};
}

// application/json, in any case, with nothing after it but parameters ("; charset=utf-8").
bool isJson(const Request& request) {
    const std::string_view type = request[http::field::content_type];
    constexpr std::string_view kJson = "application/json";
    if (type.size() < kJson.size()) return false;
    for (std::size_t i = 0; i < kJson.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
    }
    auto rest = type.substr(kJson.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return rest.empty() || rest.front() == ';';
}

// Our device ids: 32 lowercase hexadecimal digits. Anything else names no device.
bool isDeviceID(std::string_view text) {
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

class Connection {
  public:
    virtual ~Connection() = default;
    // On any thread: ends the connection's reading and writing.
    virtual void close() = 0;
};

}  // namespace

struct AccountServer::State : std::enable_shared_from_this<AccountServer::State> {
    State(asio::io_context& io, AccountConfig config, AccountStorage& storage,
          IdentityProviders& providers)
        : io(io),
          config(std::move(config)),
          storage(storage),
          providers(providers),
          reads(this->config.limits.databaseReaders, this->config.limits.databaseQueue,
                this->config.limits.databaseTimeout),
          writes(this->config.limits.databaseWriters, this->config.limits.databaseQueue,
                 this->config.limits.databaseTimeout),
          signIns(this->config.limits.maxTrackedAddresses),
          connectionCount(std::make_shared<program::ConnectionCount>(
              this->config.limits.maxConnections, this->config.limits.maxConnectionsPerAddress)) {}

    asio::awaitable<Reply> answer(const Request& request, const std::string& address);
    asio::awaitable<Reply> login(const Request& request, const std::string& address);

    // These run on the database pool.
    Reply signedIn(const Identity& identity, const std::string& address);
    Reply refresh(const Request& request);
    Reply authorized(const Request& request, std::string_view path,
                     const std::optional<std::string>& fingerprint);
    Reply devices(const Request& request, const User& user, std::string_view path,
                  const std::optional<std::string>& fingerprint);
    Reply relayToken(const Request& request, const User& user);
    std::optional<User> bearer(const Request& request);
    Reply issueTokens(const User& user, const std::optional<std::string>& refreshHash);

    asio::io_context& io;
    const AccountConfig config;
    AccountStorage& storage;
    IdentityProviders& providers;
    // Requests that only read, and those that write.
    DatabasePool reads;
    DatabasePool writes;
    std::optional<ssl::context> tls;
    net::ServerListeners listeners{io.get_executor(), "account service"};
    std::atomic<bool> stopped = false;
    SignInLimit signIns;
    std::shared_ptr<program::ConnectionCount> connectionCount;
    std::mutex connectionsMutex;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

namespace {

// Which methods a path takes; empty for a path the service does not have.
std::string_view allowedMethods(std::string_view path) {
    if (path == "/auth/login" || path == "/auth/refresh" || path == "/relay/token") return "POST";
    if (path == "/auth/me" || path == "/devices/lookup") return "GET, HEAD";
    if (path == "/devices") return "GET, HEAD, POST";
    if (path.starts_with("/devices/")) {
        const auto rest = path.substr(9);
        if (rest.ends_with("/connection") && rest.find('/') == rest.size() - 11) return "POST";
        if (!rest.empty() && rest.find('/') == std::string_view::npos) return "PATCH, DELETE";
    }
    return {};
}

bool allows(std::string_view allowed, std::string_view method) {
    std::size_t start = 0;
    while (start < allowed.size()) {
        auto end = allowed.find(',', start);
        if (end == std::string_view::npos) end = allowed.size();
        if (allowed.substr(start, end - start) == method) return true;
        start = end + 2;
    }
    return false;
}

bool hasBody(std::string_view method) {
    return method == "POST" || method == "PATCH";
}

// HEAD is answered as GET, without the body.
std::string_view routedMethod(const Request& request) {
    return request.method() == http::verb::head ? "GET" : request.method_string();
}

}  // namespace

std::optional<User> AccountServer::State::bearer(const Request& request) {
    const std::string_view header = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (!header.starts_with(kBearer) || header.size() == kBearer.size() || header.size() > 1024)
        return std::nullopt;
    return storage.userForAccessToken(tokenHash(header.substr(kBearer.size())), unixNow());
}

Reply AccountServer::State::issueTokens(const User& user,
                                        const std::optional<std::string>& refreshHash) {
    const std::string accessToken = newToken();
    const std::string refreshToken = newToken();
    const std::int64_t now = unixNow();
    const TokenHashes hashes{tokenHash(accessToken), now + config.accessTokenLifetime.count(),
                             tokenHash(refreshToken), now + config.refreshTokenLifetime.count()};
    User current = user;
    if (refreshHash) {
        const auto outcome = storage.rotate(*refreshHash, hashes, now);
        if (const auto* refused = std::get_if<RefreshRefused>(&outcome)) {
            if (*refused == RefreshRefused::reused) {
                logLine("a refresh token was presented again: its sign-in is revoked");
                return failure(http::status::unauthorized,
                               "refresh token already used; sign in again");
            }
            return failure(http::status::unauthorized, "unknown or expired refresh token");
        }
        current = std::get<Rotated>(outcome).user;
    } else {
        storage.createSession(user.id, hashes, now, config.limits.maxSessionsPerUser);
    }
    JsonText json;
    json->beginObject();
    json->key("accessToken");
    json->string(accessToken);
    json->key("refreshToken");
    json->string(refreshToken);
    json->key("user");
    writeUser(*json, current);
    json->endObject();
    return {http::status::ok, json.text(), {{http::field::cache_control, "no-store"}}};
}

asio::awaitable<Reply> AccountServer::State::login(const Request& request,
                                                   const std::string& address) {
    // Read first: a body that is no sign-in costs no one's attempts.
    const auto body = request_bodies::login(request.body());
    if (!signIns.allow(address, config.limits.loginAttemptsPerMinute)) {
        logLine("refused sign-in from " + address + ": too many attempts");
        co_return failure(http::status::too_many_requests,
                          "too many sign-in attempts; try again in a minute");
    }
    Identity identity;
    try {
        if (body.provider == "github") {
            auto verifying = providers.github(body.token);
            identity = co_await std::move(verifying);
        } else {
            auto verifying = providers.google(body.token);
            identity = co_await std::move(verifying);
        }
    } catch (const CredentialRefused& error) {
        logLine("refused " + body.provider + " sign-in from " + address + ": " + error.what());
        co_return failure(http::status::unauthorized, error.what());
    } catch (const ProviderUnavailable& error) {
        logLine(body.provider + " did not answer a sign-in from " + address + ": " + error.what());
        co_return failure(http::status::bad_gateway,
                          "the identity provider did not answer: " + std::string(error.what()));
    }
    auto job = [this, &identity, &address] { return signedIn(identity, address); };
    co_return co_await writes.run(std::move(job));
}

Reply AccountServer::State::signedIn(const Identity& identity, const std::string& address) {
    const User user = storage.signIn(identity.provider, identity.subject, identity.email,
                                     identity.displayName, unixNow());
    logLine("signed in " + identity.provider + " user " + identity.login + " as " + user.id +
            " from " + address);
    return issueTokens(user, std::nullopt);
}

Reply AccountServer::State::authorized(const Request& request, std::string_view path,
                                       const std::optional<std::string>& fingerprint) {
    const auto user = bearer(request);
    if (!user) {
        auto reply = failure(http::status::unauthorized, "missing, unknown or expired token");
        reply.headers.emplace_back(http::field::www_authenticate, "Bearer");
        return reply;
    }
    if (path == "/auth/me") {
        JsonText json;
        writeUser(*json, *user);
        return {http::status::ok, json.text(), {}};
    }
    if (path == "/relay/token") return relayToken(request, *user);
    return devices(request, *user, path, fingerprint);
}

Reply AccountServer::State::refresh(const Request& request) {
    const auto body = request_bodies::refresh(request.body());
    return issueTokens(User{}, tokenHash(body.refreshToken));
}

Reply AccountServer::State::devices(const Request& request, const User& user, std::string_view path,
                                    const std::optional<std::string>& fingerprint) {
    const std::string_view method = routedMethod(request);
    if (path == "/devices" && method == "GET") {
        JsonText json;
        json->beginArray();
        for (const auto& device : storage.devices(user.id)) writeDevice(*json, device);
        json->endArray();
        return {http::status::ok, json.text(), {}};
    }
    if (path == "/devices") {
        const auto body = request_bodies::newDevice(request.body());
        Device device;
        device.userID = user.id;
        device.name = body.name;
        device.platform = body.platform;
        device.pairingFingerprint = body.pairingFingerprint;
        device.createdAt = unixNow();
        const auto [outcome, stored] =
            storage.registerDevice(device, config.limits.maxDevicesPerUser);
        switch (outcome) {
            case Registration::created:
                logLine("registered device " + stored->id + " for " + user.id);
                return deviceReply(*stored, http::status::created);
            case Registration::alreadyYours:
                return failure(http::status::conflict, "this device is already registered");
            case Registration::someoneElses:
                logLine("refused to register a device for " + user.id +
                        ": another user holds its fingerprint");
                return failure(http::status::forbidden,
                               "this device is registered to another account");
            case Registration::limitReached:
                logLine("refused to register a device for " + user.id + ": it has " +
                        std::to_string(config.limits.maxDevicesPerUser) + " devices");
                return failure(http::status::forbidden,
                               "this account has as many devices as it may (" +
                                   std::to_string(config.limits.maxDevicesPerUser) +
                                   "); remove one first");
        }
    }
    if (path == "/devices/lookup") {
        if (!fingerprint || !request_bodies::isFingerprint(*fingerprint)) {
            return failure(http::status::bad_request,
                           "\"fingerprint\" is not 64 lowercase hexadecimal digits");
        }
        const auto device = storage.deviceByFingerprint(user.id, *fingerprint);
        if (!device) return failure(http::status::not_found, "no device has this fingerprint");
        return deviceReply(*device);
    }
    // /devices/<id> and /devices/<id>/connection
    std::string_view id = path.substr(9);
    const bool connection = id.ends_with("/connection");
    if (connection) id.remove_suffix(11);
    if (!isDeviceID(id)) return failure(http::status::not_found, "no such device");
    const std::string deviceID(id);
    std::optional<Device> device;
    if (connection) {
        const auto body = request_bodies::connection(request.body());
        device = storage.reportConnection(user.id, deviceID, body.host, body.controlPort,
                                          body.mediaPort, unixNow());
    } else if (method == "PATCH") {
        const auto body = request_bodies::rename(request.body());
        device = storage.renameDevice(user.id, deviceID, body.name);
    } else {
        if (!storage.deleteDevice(user.id, deviceID))
            return failure(http::status::not_found, "no such device");
        logLine("removed device " + deviceID + " of " + user.id);
        return {http::status::no_content, {}, {}};
    }
    if (!device) return failure(http::status::not_found, "no such device");
    return deviceReply(*device);
}

Reply AccountServer::State::relayToken(const Request& request, const User& user) {
    if (!config.relayTokenKey) {
        return failure(http::status::service_unavailable,
                       "this service issues no relay tokens (it has no relay token key)");
    }
    const auto body = request_bodies::relayToken(request.body());
    if (!storage.deviceByFingerprint(user.id, body.fingerprint)) {
        logLine("refused a relay token to " + user.id + ": not one of the user's devices");
        return failure(http::status::forbidden, "this device is not one of your devices");
    }
    const std::int64_t lifetime = config.relayTokenLifetime.count();
    JsonText json;
    json->beginObject();
    json->key("token");
    json->string(
        protocol::mintRelayToken(*config.relayTokenKey, body.fingerprint, unixNow() + lifetime));
    json->key("room");
    json->string(body.fingerprint);
    json->key("expiresInSeconds");
    json->integer(lifetime);
    json->endObject();
    return {http::status::ok, json.text(), {{http::field::cache_control, "no-store"}}};
}

asio::awaitable<Reply> AccountServer::State::answer(const Request& request,
                                                    const std::string& address) {
    // Each of these names one thing: a second copy leaves it unclear which one is meant.
    for (const auto field :
         {http::field::host, http::field::authorization, http::field::content_type}) {
        if (request.count(field) > 1) {
            co_return failure(http::status::bad_request,
                              "more than one " + std::string(http::to_string(field)) + " header");
        }
    }
    const auto target = boost::urls::parse_origin_form(request.target());
    if (!target) co_return failure(http::status::bad_request, "unreadable request target");
    // The path as sent: an escaped "/" (%2F) is part of a segment, never a separator.
    const std::string path(target->encoded_path());
    std::optional<std::string> fingerprint;
    if (const auto found = target->params().find("fingerprint"); found != target->params().end())
        fingerprint = (*found).value;
    const std::string_view method = request.method_string();
    const std::string_view allowed = allowedMethods(path);
    if (allowed.empty()) co_return failure(http::status::not_found, "no such path");
    if (!allows(allowed, method)) {
        auto reply =
            failure(http::status::method_not_allowed, std::string(method) + " is not allowed here");
        reply.headers.emplace_back(http::field::allow, allowed);
        co_return reply;
    }
    if (hasBody(method) && !isJson(request)) {
        co_return failure(http::status::unsupported_media_type,
                          "the body must be application/json");
    }
    try {
        if (path == "/auth/login") {
            auto signingIn = login(request, address);
            co_return co_await std::move(signingIn);
        }
        if (path == "/auth/refresh") {
            auto job = [this, &request] { return refresh(request); };
            co_return co_await writes.run(std::move(job));
        }
        auto job = [this, &request, &path, &fingerprint] {
            return authorized(request, path, fingerprint);
        };
        auto& pool = routedMethod(request) == "GET" || path == "/relay/token" ? reads : writes;
        co_return co_await pool.run(std::move(job));
    } catch (const BadRequest& error) {
        co_return failure(http::status::bad_request, error.what());
    } catch (const DatabaseBusy&) {
        // Not logged: under load that would be a line for every request turned away.
        co_return failure(http::status::service_unavailable,
                          "the account database is busy; try again shortly");
    } catch (const StorageError& error) {
        logLine(std::string("storage failed: ") + error.what());
        co_return failure(http::status::service_unavailable, "the account database is unavailable");
    }
}

namespace {

http::response<http::string_body> responseFor(Reply reply, unsigned version, bool keepAlive) {
    http::response<http::string_body> response(reply.status, version);
    response.set(http::field::server, "harrowlin-account");
    for (auto& [field, value] : reply.headers) response.set(field, value);
    if (!reply.body.empty()) {
        response.set(http::field::content_type, "application/json");
        response.body() = std::move(reply.body);
    }
    response.keep_alive(keepAlive);
    response.prepare_payload();
    return response;
}

template <class Stream>
class StreamConnection : public Connection,
                         public std::enable_shared_from_this<StreamConnection<Stream>> {
  public:
    StreamConnection(Stream stream, std::string address)
        : stream_(std::move(stream)), address_(std::move(address)) {}

    void close() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->stream_)
                .socket()
                .shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->stream_).close();
        });
    }

    static asio::awaitable<void> serve(std::shared_ptr<StreamConnection> self,
                                       std::shared_ptr<AccountServer::State> server) {
        const auto& limits = server->config.limits;
        beast::flat_buffer buffer;
        while (!server->stopped) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
            parser.body_limit(limits.maxBodyBytes);
            const auto ec = co_await self->readRequest(buffer, parser, limits);
            if (ec == http::error::body_limit) {
                co_await self->send(failure(http::status::payload_too_large,
                                            "the body is larger than " +
                                                std::to_string(limits.maxBodyBytes) + " bytes"),
                                    11, false);
                break;
            }
            if (ec == http::error::header_limit) {
                co_await self->send(failure(http::status::request_header_fields_too_large,
                                            "the request's header is too large"),
                                    11, false);
                break;
            }
            if (ec && ec.category() == http::make_error_code(http::error::bad_version).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                co_await self->send(failure(http::status::bad_request, "this is not HTTP/1.1"), 11,
                                    false);
                break;
            }
            if (ec) break;  // gone, timed out or stopped
            const Request& request = parser.get();
            auto answering = server->answer(request, self->address_);
            Reply reply;
            try {
                reply = co_await std::move(answering);
            } catch (const std::exception& error) {
                logLine(std::string("request failed: ") + error.what());
                reply = failure(http::status::internal_server_error, "internal error");
            }
            const bool keepAlive = request.keep_alive() && !server->stopped;
            const bool head = request.method() == http::verb::head;
            if (!co_await self->send(std::move(reply), request.version(), keepAlive, head) ||
                !keepAlive)
                break;
        }
        co_await self->finish();
    }

  private:
    // Reads one request: its first bytes within the idle time-out, the whole of it within the
    // request time-out. A connection that sends nothing is closed sooner than one in the middle
    // of a request. A request that came whole with its first bytes (the usual case) is parsed
    // in place, without another turn through the executor.
    asio::awaitable<boost::system::error_code> readRequest(
        beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
        const AccountLimits& limits) {
        auto& socket = beast::get_lowest_layer(stream_);
        if (buffer.size() == 0) {
            socket.expires_after(limits.idleTimeout);
            auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(kFirstRead), kTuple);
            if (ec) co_return ec;
            buffer.commit(n);
        }
        boost::system::error_code ec;
        while (!parser.is_done() && buffer.size() > 0) {
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) co_return ec;
            if (used == 0) break;
        }
        if (parser.is_done()) co_return ec;
        socket.expires_after(limits.requestTimeout);
        auto [readError, n] = co_await http::async_read(stream_, buffer, parser, kTuple);
        co_return readError;
    }

    static constexpr std::size_t kFirstRead = 4096;

    // The answer to a HEAD request is its header alone, which says how long the body would be.
    asio::awaitable<bool> send(Reply reply, unsigned version, bool keepAlive, bool head = false) {
        auto response = responseFor(std::move(reply), version, keepAlive);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        if (head) {
            http::response_serializer<http::string_body> serializer(response);
            auto [ec, n] = co_await http::async_write_header(stream_, serializer, kTuple);
            co_return !ec;
        }
        auto [ec, n] = co_await http::async_write(stream_, response, kTuple);
        co_return !ec;
    }

    asio::awaitable<void> finish() {
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(3));
            co_await stream_.async_shutdown(kTuple);
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    Stream stream_;
    std::string address_;
};

template <class Stream>
asio::awaitable<void> serveStream(std::shared_ptr<AccountServer::State> server, Stream stream,
                                  std::string address) {
    auto connection =
        std::make_shared<StreamConnection<Stream>>(std::move(stream), std::move(address));
    Connection* key = connection.get();
    {
        std::lock_guard lock(server->connectionsMutex);
        server->connections.emplace(key, connection);
    }
    if (server->stopped) connection->close();
    auto serving = StreamConnection<Stream>::serve(connection, server);
    co_await std::move(serving);
    std::lock_guard lock(server->connectionsMutex);
    server->connections.erase(key);
}

// Starts an accepted connection (TLS, when the service has it) and serves its requests; the
// connection counts against the limits until it ends. The TLS handshake is the client's first
// word: it has the time a silent connection has.
asio::awaitable<void> startConnection(
    std::shared_ptr<AccountServer::State> server, tcp::socket socket,
    [[maybe_unused]] std::unique_ptr<program::ConnectionCount::Slot> slot) {
    auto starting = server_connection::start(
        std::move(socket), server->tls ? &*server->tls : nullptr, server->config.limits.idleTimeout,
        [server](auto stream, const std::string& address) {
            return serveStream(server, std::move(stream), address);
        },
        // A client that cannot finish the handshake is simply gone.
        [](const std::string&, const boost::system::error_code&) {});
    co_await std::move(starting);
}

}  // namespace

AccountServer::AccountServer(asio::io_context& io, AccountConfig config, AccountStorage& storage,
                             IdentityProviders& providers)
    : state_(std::make_shared<State>(io, std::move(config), storage, providers)) {
    state_->tls =
        server_tls::context(state_->config.certificateChainPem, state_->config.privateKeyPem);
}

AccountServer::~AccountServer() {
    stop();
    // The calls under way use the storage, which the caller destroys after the server.
    state_->reads.shutDown();
    state_->writes.shutDown();
}

std::uint16_t AccountServer::start() {
    auto& state = *state_;
    return state.listeners.open(
        state.config.port, {state.config.host},
        [server = state_](tcp::socket socket, net::ServerListeners::ListenerId) {
            auto slot = server->connectionCount->admit(server_listener::peerAddress(socket));
            // Over the limits: closed at once, before it costs a buffer.
            if (!slot) return;
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, startConnection(server, std::move(socket), std::move(slot)),
                           asio::detached);
        });
}

void AccountServer::stop() {
    auto& state = *state_;
    if (state.stopped.exchange(true)) return;
    state.listeners.close();
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(state.connectionsMutex);
        for (const auto& [key, connection] : state.connections) {
            if (auto alive = connection.lock()) open.push_back(std::move(alive));
        }
    }
    for (const auto& connection : open) connection->close();
}

}  // namespace harrowlin::account
