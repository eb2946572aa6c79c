/*
 * Turns each request of the account service into a Reply. answer refuses duplicate naming headers,
 * unreadable targets, unknown paths, methods a path does not take and non-JSON bodies. It then
 * runs the handler. Sign-in first awaits the identity provider and only then queues its storage
 * work. Refresh goes to the writer pool, and every other path runs authorized, which resolves the
 * bearer token and dispatches to the user, relay-token or device handlers. Storage work runs as
 * jobs on reads_ or writes_, and BadRequest, DatabaseBusy and StorageError thrown there become 400
 * or 503 answers.
 */
#include "account_api.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <ctime>
#include <variant>

#include "account_log.h"
#include "harrowlin/account/account_storage.h"
#include "harrowlin/account/identity_providers.h"
#include "harrowlin/account/request_bodies.h"
#include "harrowlin/protocol/relay_token.h"

namespace harrowlin::account {

namespace {

namespace http = boost::beast::http;

void logLine(const std::string& text) {
    accountLog().line(text);
}

// Wall-clock Unix seconds, the unit of every expiry and device time written or compared here.
std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// application/json, in any case, with nothing after it but parameters ("; charset=utf-8").
bool isJson(const Request& request) {
    const std::string_view type = request[http::field::content_type];
    constexpr std::string_view kJson = "application/json";
    // A missing Content-Type reads as empty and is refused here.
    if (type.size() < kJson.size()) return false;
    for (std::size_t i = 0; i < kJson.size(); ++i) {
        // Only the first 16 characters are compared without regard to case: "Application/JSON ;
        // charset=utf-8" passes.
        if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
    }
    // After the prefix, blanks are skipped and then only the end or ";" may follow, so " ;
    // charset=utf-8" passes and "application/jsonp" fails on its "p".
    auto rest = type.substr(kJson.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return rest.empty() || rest.front() == ';';
}

// Our device ids: 32 lowercase hexadecimal digits. Anything else names no device.
bool isDeviceID(std::string_view text) {
    // Uppercase digits are refused too, so such an id is answered like an unknown device.
    if (text.size() != 32) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Which methods a path takes; empty for a path the service does not have.
std::string_view allowedMethods(std::string_view path) {
    // Paths are compared as sent, still percent-encoded.
    if (path == "/auth/login" || path == "/auth/refresh" || path == "/relay/token") return "POST";
    if (path == "/auth/me" || path == "/devices/lookup") return "GET, HEAD";
    if (path == "/devices") return "GET, HEAD, POST";
    if (path.starts_with("/devices/")) {
        // Nine characters is the length of "/devices/".
        const auto rest = path.substr(9);
        // "/devices/abc/connection" leaves "abc/connection" (14 characters), whose first "/" is at
        // 3 = 14 - 11, so it takes POST; in "a/b/connection" the first "/" is at 1, so it does
        // not.
        if (rest.ends_with("/connection") && rest.find('/') == rest.size() - 11) return "POST";
        // A single segment takes PATCH and DELETE; "/devices/" with nothing after it leaves rest
        // empty and gets no methods.
        if (!rest.empty() && rest.find('/') == std::string_view::npos) return "PATCH, DELETE";
    }
    return {};
}

// The list is walked by skipping ", " after each comma, so it depends on that exact separator. For
// "GET, HEAD, POST" and "HEAD", "GET" fails, start becomes 5, and "HEAD" matches. The match is
// case-sensitive, so "post" is refused.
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

// Only these methods must send a JSON Content-Type; a DELETE is never checked for one.
bool hasBody(std::string_view method) {
    return method == "POST" || method == "PATCH";
}

// HEAD is answered as GET, without the body.
std::string_view routedMethod(const Request& request) {
    return request.method() == http::verb::head ? "GET" : request.method_string();
}

}  // namespace

// Reading and writing requests get separate pools, each with its own thread count but the same
// queue bound and wait limit; signIns_ remembers at most maxTrackedAddresses addresses.
AccountApi::AccountApi(const AccountConfig& config, AccountStorage& storage,
                       IdentityProviders& providers)
    : config_(config),
      storage_(storage),
      providers_(providers),
      reads_(config.limits.databaseReaders, config.limits.databaseQueue,
             config.limits.databaseTimeout),
      writes_(config.limits.databaseWriters, config.limits.databaseQueue,
              config.limits.databaseTimeout),
      signIns_(config.limits.maxTrackedAddresses) {}

// Both pools are stopped so that neither takes new jobs while the server closes.
void AccountApi::shutDown() {
    reads_.shutDown();
    writes_.shutDown();
}

// The scheme must be exactly "Bearer " with a token after it. Only the token's hash is looked up,
// matching what TokenHashes stores.
std::optional<User> AccountApi::bearer(const Request& request) {
    const std::string_view header = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (!header.starts_with(kBearer) || header.size() == kBearer.size() || header.size() > 1024)
        return std::nullopt;
    return storage_.userForAccessToken(tokenHash(header.substr(kBearer.size())), unixNow());
}

// A new sign-in comes with no refreshHash and gets createSession; a refresh comes with a hash and
// gets rotate. With now = 1,000,000 and the default lifetimes, the access token expires at
// 1,003,600 and the refresh token at 3,592,000.
Reply AccountApi::issueTokens(const User& user, const std::optional<std::string>& refreshHash) {
    const std::string accessToken = newToken();
    const std::string refreshToken = newToken();
    const std::int64_t now = unixNow();
    const TokenHashes hashes{tokenHash(accessToken), now + config_.accessTokenLifetime.count(),
                             tokenHash(refreshToken), now + config_.refreshTokenLifetime.count()};
    User current = user;
    if (refreshHash) {
        const auto outcome = storage_.rotate(*refreshHash, hashes, now);
        // Both refusals are 401, but only reuse is logged, since it revokes the whole sign-in.
        if (const auto* refused = std::get_if<RefreshRefused>(&outcome)) {
            if (*refused == RefreshRefused::reused) {
                logLine("a refresh token was presented again: its sign-in is revoked");
                return failure(http::status::unauthorized,
                               "refresh token already used; sign in again");
            }
            return failure(http::status::unauthorized, "unknown or expired refresh token");
        }
        // On rotation the user argument is ignored and the user comes from storage, which is why
        // refresh passes an empty User.
        current = std::get<Rotated>(outcome).user;
    } else {
        storage_.createSession(user.id, hashes, now, config_.limits.maxSessionsPerUser);
    }
    return tokensReply(accessToken, refreshToken, current);
}

asio::awaitable<Reply> AccountApi::login(const Request& request, const std::string& address) {
    // Read first: a body that is no sign-in costs no one's attempts.
    const auto body = request_bodies::login(request.body());
    // The limit is checked before the provider is asked, so refused attempts cost no provider
    // request.
    if (!signIns_.allow(address, config_.limits.loginAttemptsPerMinute)) {
        logLine("refused sign-in from " + address + ": too many attempts");
        co_return failure(http::status::too_many_requests,
                          "too many sign-in attempts; try again in a minute");
    }
    Identity identity;
    try {
        if (body.provider == "github") {
            auto verifying = providers_.github(body.token);
            identity = co_await std::move(verifying);
        } else {
            auto verifying = providers_.google(body.token);
            identity = co_await std::move(verifying);
        }
    } catch (const CredentialRefused& error) {
        logLine("refused " + body.provider + " sign-in from " + address + ": " + error.what());
        // The provider's refusal text is sent to the client as the 401 message.
        co_return failure(http::status::unauthorized, error.what());
    } catch (const ProviderUnavailable& error) {
        logLine(body.provider + " did not answer a sign-in from " + address + ": " + error.what());
        co_return failure(http::status::bad_gateway,
                          "the identity provider did not answer: " + std::string(error.what()));
    }
    // The job holds identity and address by reference; they stay valid because the coroutine waits
    // at the co_await below until the job returns.
    auto job = [this, &identity, &address] { return signedIn(identity, address); };
    // signIn and createSession both write, so the job goes to the writer pool.
    co_return co_await writes_.run(std::move(job));
}

// Storage finds or creates the user first; issueTokens then opens a new session, and beyond
// maxSessionsPerUser the oldest sign-ins end.
Reply AccountApi::signedIn(const Identity& identity, const std::string& address) {
    const User user = storage_.signIn(identity.provider, identity.subject, identity.email,
                                      identity.displayName, unixNow());
    logLine("signed in " + identity.provider + " user " + identity.login + " as " + user.id +
            " from " + address);
    return issueTokens(user, std::nullopt);
}

Reply AccountApi::authorized(const Request& request, std::string_view path,
                             const std::optional<std::string>& fingerprint) {
    const auto user = bearer(request);
    if (!user) {
        auto reply = failure(http::status::unauthorized, "missing, unknown or expired token");
        // The header tells the client which scheme to use, as HTTP authentication expects with a
        // 401.
        reply.headers.emplace_back(http::field::www_authenticate, "Bearer");
        return reply;
    }
    if (path == "/auth/me") return userReply(*user);
    if (path == "/relay/token") return relayToken(request, *user);
    // Every remaining path is a device path, since answer routes only known paths here.
    return devices(request, *user, path, fingerprint);
}

// A refresh needs no bearer token; the refresh token in the body is the credential.
Reply AccountApi::refresh(const Request& request) {
    const auto body = request_bodies::refresh(request.body());
    return issueTokens(User{}, tokenHash(body.refreshToken));
}

Reply AccountApi::devices(const Request& request, const User& user, std::string_view path,
                          const std::optional<std::string>& fingerprint) {
    const std::string_view method = routedMethod(request);
    // HEAD arrives here as GET through routedMethod.
    if (path == "/devices" && method == "GET") return devicesReply(storage_.devices(user.id));
    // Any other method on /devices is POST, the only other one it takes.
    if (path == "/devices") {
        const auto body = request_bodies::newDevice(request.body());
        Device device;
        device.userID = user.id;
        device.name = body.name;
        device.platform = body.platform;
        device.pairingFingerprint = body.pairingFingerprint;
        device.createdAt = unixNow();
        const auto [outcome, stored] =
            storage_.registerDevice(device, config_.limits.maxDevicesPerUser);
        // The outcomes map to 201, 409, 403 for a fingerprint someone else holds and 403 at the
        // device limit.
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
                        std::to_string(config_.limits.maxDevicesPerUser) + " devices");
                return failure(http::status::forbidden,
                               "this account has as many devices as it may (" +
                                   std::to_string(config_.limits.maxDevicesPerUser) +
                                   "); remove one first");
        }
    }
    if (path == "/devices/lookup") {
        // A missing fingerprint and a malformed one both give 400.
        if (!fingerprint || !request_bodies::isFingerprint(*fingerprint)) {
            return failure(http::status::bad_request,
                           "\"fingerprint\" is not 64 lowercase hexadecimal digits");
        }
        const auto device = storage_.deviceByFingerprint(user.id, *fingerprint);
        if (!device) return failure(http::status::not_found, "no device has this fingerprint");
        return deviceReply(*device);
    }
    // /devices/<id> and /devices/<id>/connection
    std::string_view id = path.substr(9);
    // "/devices/<32 digits>/connection" is 43 characters after the prefix; dropping the
    // 11-character suffix leaves the id.
    const bool connection = id.ends_with("/connection");
    if (connection) id.remove_suffix(11);
    // A malformed id gets the same 404 as an unknown one and never reaches storage.
    if (!isDeviceID(id)) return failure(http::status::not_found, "no such device");
    const std::string deviceID(id);
    std::optional<Device> device;
    if (connection) {
        const auto body = request_bodies::connection(request.body());
        device = storage_.reportConnection(user.id, deviceID, body.host, body.controlPort,
                                           body.mediaPort, unixNow());
    } else if (method == "PATCH") {
        const auto body = request_bodies::rename(request.body());
        device = storage_.renameDevice(user.id, deviceID, body.name);
    } else {
        if (!storage_.deleteDevice(user.id, deviceID))
            return failure(http::status::not_found, "no such device");
        logLine("removed device " + deviceID + " of " + user.id);
        return {http::status::no_content, {}, {}};
    }
    // Storage gives nothing for an unknown id or one belonging to another user, and both become
    // 404.
    if (!device) return failure(http::status::not_found, "no such device");
    return deviceReply(*device);
}

Reply AccountApi::relayToken(const Request& request, const User& user) {
    // The key is checked before the body is read, so without a key even a malformed body gets 503.
    if (!config_.relayTokenKey) {
        return failure(http::status::service_unavailable,
                       "this service issues no relay tokens (it has no relay token key)");
    }
    const auto body = request_bodies::relayToken(request.body());
    // A token is issued only for a fingerprint the caller has registered.
    if (!storage_.deviceByFingerprint(user.id, body.fingerprint)) {
        logLine("refused a relay token to " + user.id + ": not one of the user's devices");
        return failure(http::status::forbidden, "this device is not one of your devices");
    }
    // With the default 300 seconds, a token minted at now = 1,000,000 expires at 1,000,300; the
    // reply also states the lifetime.
    const std::int64_t lifetime = config_.relayTokenLifetime.count();
    const std::string token =
        protocol::mintRelayToken(*config_.relayTokenKey, body.fingerprint, unixNow() + lifetime);
    return relayTokenReply(token, body.fingerprint, lifetime);
}

asio::awaitable<Reply> AccountApi::answer(const Request& request, const std::string& address) {
    // Each of these names one thing: a second copy leaves it unclear which one is meant.
    for (const auto field :
         {http::field::host, http::field::authorization, http::field::content_type}) {
        // A second Host, Authorization or Content-Type is refused with 400.
        if (request.count(field) > 1) {
            co_return failure(http::status::bad_request,
                              "more than one " + std::string(http::to_string(field)) + " header");
        }
    }
    // Only a path with an optional query is accepted; an absolute URL or "*" gives 400.
    const auto target = boost::urls::parse_origin_form(request.target());
    if (!target) co_return failure(http::status::bad_request, "unreadable request target");
    // The path as sent: an escaped "/" (%2F) is part of a segment, never a separator.
    const std::string path(target->encoded_path());
    std::optional<std::string> fingerprint;
    // Only the first "fingerprint" parameter is used, and its value is taken decoded.
    if (const auto found = target->params().find("fingerprint"); found != target->params().end())
        fingerprint = (*found).value;
    // The raw method is checked here, so HEAD must appear in the path's list.
    const std::string_view method = request.method_string();
    const std::string_view allowed = allowedMethods(path);
    // An unknown path gets 404 before its method is looked at.
    if (allowed.empty()) co_return failure(http::status::not_found, "no such path");
    if (!allows(allowed, method)) {
        auto reply =
            failure(http::status::method_not_allowed, std::string(method) + " is not allowed here");
        // The 405 names the path's methods in an Allow header.
        reply.headers.emplace_back(http::field::allow, allowed);
        co_return reply;
    }
    if (hasBody(method) && !isJson(request)) {
        co_return failure(http::status::unsupported_media_type,
                          "the body must be application/json");
    }
    try {
        // Sign-in is not one job because it awaits the provider first; its storage work is queued
        // inside login.
        if (path == "/auth/login") {
            auto signingIn = login(request, address);
            co_return co_await std::move(signingIn);
        }
        if (path == "/auth/refresh") {
            // A refresh rotates stored tokens, so it runs on the writer pool.
            auto job = [this, &request] { return refresh(request); };
            co_return co_await writes_.run(std::move(job));
        }
        auto job = [this, &request, &path, &fingerprint] {
            return authorized(request, path, fingerprint);
        };
        // GET, HEAD and relay-token requests only read storage and use reads_, so writes waiting
        // on a lock never delay them. POST, PATCH and DELETE on devices use writes_.
        auto& pool = routedMethod(request) == "GET" || path == "/relay/token" ? reads_ : writes_;
        co_return co_await pool.run(std::move(job));
    } catch (const BadRequest& error) {
        co_return failure(http::status::bad_request, error.what());
    } catch (const DatabaseBusy&) {
        // Not logged: under load that would be a line for every request turned away.
        co_return failure(http::status::service_unavailable,
                          "the account database is busy; try again shortly");
    } catch (const StorageError& error) {
        // The storage failure is logged with its message, but the client gets only a general 503.
        logLine(std::string("storage failed: ") + error.what());
        co_return failure(http::status::service_unavailable, "the account database is unavailable");
    }
}

}  // namespace harrowlin::account
