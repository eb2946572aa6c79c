/*
 * Stands in, on a loopback port, for the GitHub and Google endpoints the account service calls, so
 * tests control every answer. TestRsaKey makes the RSA key whose public half is served as a key
 * set and whose private half signs the Google ID tokens. FakeProviders runs an HTTP server on its
 * own thread; answer() handles each request against maps of codes and tokens that the test fills
 * beforehand through addGitHubCode and addGoogleCode. Those calls come from the test's thread
 * while the server thread reads and erases entries, so one mutex guards every map.
 */
#pragma once

// GitHub's and Google's endpoints as the account service calls them, played by a test: GitHub's
// code exchange and user API for the codes the test gives out, and Google's published keys for
// an RSA key made here, with which the test signs its ID tokens.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/base64.h"

namespace harrowlin::testing {

// An RSA key made for one test, and RS256 signatures with it.
class TestRsaKey {
  public:
    // EVP_RSA_gen makes a fresh 2048-bit key each time, so every instance publishes and signs with
    // a different key.
    TestRsaKey() : key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("cannot make an RSA key");
    }

    // The key as one entry of a published key set.
    boost::json::object jwk(const std::string& keyID) const {
        // n and e are the key's modulus and public exponent as big-endian bytes in base64url, the
        // form a verifier reads from a published key set.
        return {{"kty", "RSA"},
                {"alg", "RS256"},
                {"use", "sig"},
                {"kid", keyID},
                {"n", number(OSSL_PKEY_PARAM_RSA_N)},
                {"e", number(OSSL_PKEY_PARAM_RSA_E)}};
    }

    // A JWT signed with the key: header {"alg":"RS256","kid":keyID,"typ":"JWT"}.
    std::string sign(const std::string& keyID, const boost::json::object& claims) const {
        const boost::json::object header = {{"alg", "RS256"}, {"kid", keyID}, {"typ", "JWT"}};
        // The signature covers the base64url header and claims joined by a dot, and the result
        // appends the base64url signature after a second dot.
        const std::string signedPart =
            encode(boost::json::serialize(header)) + "." + encode(boost::json::serialize(claims));
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
        // The first EVP_DigestSign call, with a null buffer, only reports the largest signature
        // length, which sizes the buffer.
        std::size_t length = 0;
        if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), nullptr, &length,
                           reinterpret_cast<const unsigned char*>(signedPart.data()),
                           signedPart.size()) != 1) {
            throw std::runtime_error("cannot sign");
        }
        std::vector<std::uint8_t> signature(length);
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(signedPart.data()),
                       signedPart.size());
        // The second call writes the signature and may lower length to the bytes it actually
        // wrote, so the vector is trimmed to that.
        signature.resize(length);
        return signedPart + "." + protocol::base64URLEncode(signature);
    }

  private:
    static std::string encode(const std::string& text) {
        return protocol::base64URLEncode(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // BN_bn2bin writes the number with no leading zero bytes, in exactly BN_num_bytes bytes, and
    // the BIGNUM is freed once copied.
    std::string number(const char* name) const {
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(key_.get(), name, &value) != 1)
            throw std::runtime_error("cannot read the RSA key");
        std::vector<std::uint8_t> bytes(BN_num_bytes(value));
        BN_bn2bin(value, bytes.data());
        BN_free(value);
        return protocol::base64URLEncode(bytes);
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class FakeProviders {
  public:
    static constexpr const char* kGitHubClientId = "test-github-client";
    static constexpr const char* kGitHubSecret = "test-github-secret-value";
    static constexpr const char* kGoogleClientId = "1234-test.apps.googleusercontent.com";
    static constexpr const char* kKeyID = "test-key-1";

    struct GitHubUser {
        std::int64_t id = 0;
        std::string login;
        std::string name;
        std::string email;
    };

    // The OAuth applications it knows: the tests' own, or (for the tray application, which has
    // its built-in ones) those given.
    explicit FakeProviders(std::string gitHubClientID = kGitHubClientId,
                           std::string googleClientID = kGoogleClientId)
        : gitHubClientId_(std::move(gitHubClientID)),
          googleClientId_(std::move(googleClientID)),
          acceptor_(io_) {
        using tcp = boost::asio::ip::tcp;
        // Port 0 lets the system pick a free port, read back into port_, so tests running side by
        // side don't collide.
        const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_->open(endpoint.protocol());
        acceptor_->bind(endpoint);
        acceptor_->listen();
        port_ = acceptor_->local_endpoint().port();
        // The accept loop is queued before the thread starts running io_, so the first connection
        // is already awaited when run() begins.
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeProviders() {
        // Stopping io_ ends run() on the server thread; the acceptor is destroyed only after that
        // thread is joined, so no handler still uses it.
        io_.stop();
        thread_.join();
        acceptor_.reset();
    }
    FakeProviders(const FakeProviders&) = delete;
    FakeProviders& operator=(const FakeProviders&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The service's command-line options that point it here.
    std::vector<std::string> options() const {
        // The paths here are the ones answer() matches; the GitHub API base is /api, under which
        // it serves /api/user and /api/user/emails.
        return {"--github-client-id", gitHubClientId_,
                "--google-client-id", googleClientId_,
                "--github-token-url", baseURL() + "/login/oauth/access_token",
                "--github-api-url",   baseURL() + "/api",
                "--google-keys-url",  baseURL() + "/oauth2/v3/certs"};
    }

    // A GitHub authorization code that signs in as the user, once.
    void addGitHubCode(const std::string& code, GitHubUser user) {
        std::lock_guard lock(mutex_);
        // A repeated code replaces the earlier user. The code is erased when it is exchanged, so a
        // second exchange fails.
        codes_[code] = std::move(user);
    }

    // An ID token signed with the published key (or `key`), with these claims over the usual ones
    // (iss, aud, exp in an hour, email verified).
    std::string googleToken(const std::string& subject, boost::json::object overrides = {},
                            const TestRsaKey* key = nullptr) const {
        boost::json::object claims = {{"iss", "https://accounts.google.com"},
                                      {"aud", googleClientId_},
                                      {"sub", subject},
                                      {"email", subject + "@example.com"},
                                      {"email_verified", true},
                                      {"name", "User " + subject},
                                      {"iat", std::time(nullptr)},
                                      {"exp", std::time(nullptr) + 3600}};
        // Each override replaces or adds a claim by name, so a test can set an expired exp or
        // another aud.
        for (const auto& [name, value] : overrides) claims[name] = value;
        // A token signed with another key still names kKeyID in its header, so its kid matches the
        // published key while its signature comes from the other key.
        return (key ? *key : key_).sign(kKeyID, claims);
    }

    // A Google authorization code that the token endpoint (/token) exchanges, once, for an ID
    // token of the subject.
    void addGoogleCode(const std::string& code, const std::string& subject) {
        std::lock_guard lock(mutex_);
        googleCodes_[code] = subject;
    }

    // While down, every endpoint answers 503.
    void setDown(bool down) { down_ = down; }
    // Counts requests for the key set, so a test can see whether the service fetched the keys
    // again or used what it already had.
    int keyFetches() const { return keyFetches_; }

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    // cacheControl stays empty unless the key set is answered; serve() adds the header only when
    // it is set.
    struct Answer {
        int status = 200;
        std::string body;
        std::string cacheControl;
    };

    // Values come back as written, not percent-decoded. For "code=abc&client_id=x" and name
    // "client_id": the pair "code=abc" fails, start moves to 9, the pair "client_id=x" matches and
    // "x" is returned. A missing name gives an empty string.
    static std::string formValue(const std::string& form, const std::string& name) {
        std::size_t start = 0;
        while (start <= form.size()) {
            auto end = form.find('&', start);
            if (end == std::string::npos) end = form.size();
            const std::string pair = form.substr(start, end - start);
            if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
            start = end + 1;
        }
        return {};
    }

    Answer answer(const Request& request) {
        namespace json = boost::json;
        // down_ is atomic and checked before the lock, so setDown works without mutex_ and applies
        // to every path.
        if (down_) return {503, "{}", {}};
        const std::string target(request.target());
        // The lock covers all the maps and issued_, which the test's thread also changes.
        std::lock_guard lock(mutex_);
        if (target == "/login/oauth/access_token") {
            const std::string form = request.body();
            const auto code = codes_.find(formValue(form, "code"));
            if (formValue(form, "client_id") != gitHubClientId_ ||
                formValue(form, "client_secret") != kGitHubSecret || code == codes_.end()) {
                // A rejected exchange still answers 200, with the error in the body; the client
                // ID, the secret and the code must all match.
                return {200, R"({"error":"bad_verification_code"})", {}};
            }
            // issued_ makes each token distinct (the first is "gho_1"). The user moves from the
            // single-use code to the token, which later API calls present.
            const std::string token = "gho_" + std::to_string(++issued_);
            tokens_[token] = code->second;
            codes_.erase(code);
            return {
                200,
                json::serialize(json::object{{"access_token", token}, {"token_type", "bearer"}}),
                {}};
        }
        // Both user paths take the token after the 7 characters of "Bearer " and answer 401 unless
        // the prefix is there and the token was issued.
        if (target == "/api/user" || target == "/api/user/emails") {
            const std::string authorization(request[boost::beast::http::field::authorization]);
            const auto user = tokens_.find(authorization.substr(7));
            if (!authorization.starts_with("Bearer ") || user == tokens_.end())
                return {401, R"({"message":"Bad credentials"})", {}};
            // The profile's email is null, so the user's address comes only from the emails list.
            if (target == "/api/user") {
                return {200,
                        json::serialize(json::object{{"id", user->second.id},
                                                     {"login", user->second.login},
                                                     {"name", user->second.name},
                                                     {"email", nullptr}}),
                        {}};
            }
            // A verified non-primary address comes first, ahead of the user's primary one, so the
            // service is tested on choosing the primary entry.
            return {200,
                    json::serialize(json::array{
                        json::object{
                            {"email", "old@example.com"}, {"primary", false}, {"verified", true}},
                        json::object{
                            {"email", user->second.email}, {"primary", true}, {"verified", true}}}),
                    {}};
        }
        if (target == "/token") {
            const auto code = googleCodes_.find(formValue(request.body(), "code"));
            if (code == googleCodes_.end()) return {400, R"({"error":"invalid_grant"})", {}};
            // The subject is copied before erase invalidates the iterator, which makes each Google
            // code usable once.
            const std::string subject = code->second;
            googleCodes_.erase(code);
            return {200, json::serialize(json::object{{"id_token", googleToken(subject)}}), {}};
        }
        if (target == "/oauth2/v3/certs") {
            // Only the key set carries a Cache-Control header, allowing an hour of caching.
            ++keyFetches_;
            return {200, json::serialize(json::object{{"keys", json::array{key_.jwk(kKeyID)}}}),
                    "public, max-age=3600, must-revalidate"};
        }
        return {404, "{}", {}};
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        // The buffer outlives each request because a read may take in bytes of the next request on
        // the same connection.
        boost::beast::flat_buffer buffer;
        for (;;) {
            Request request;
            auto [readError, n] = co_await http::async_read(socket, buffer, request, tuple);
            if (readError) co_return;
            const Answer reply = answer(request);
            // Version 11 is HTTP/1.1; prepare_payload then sets Content-Length from the body.
            http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
            response.set(http::field::content_type, "application/json");
            if (!reply.cacheControl.empty())
                response.set(http::field::cache_control, reply.cacheControl);
            response.body() = reply.body;
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [writeError, m] = co_await http::async_write(socket, response, tuple);
            // The connection closes after a failed write or when the client did not ask to keep it
            // alive.
            if (writeError || !request.keep_alive()) co_return;
        }
    }

    boost::asio::awaitable<void> accept() {
        constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        for (;;) {
            // An error, such as the acceptor closing or io_ stopping, ends the loop and no more
            // connections are taken.
            auto [ec, socket] = co_await acceptor_->async_accept(tuple);
            if (ec) co_return;
            // Each connection gets its own coroutine on the same io_, so all requests are handled
            // on the single server thread.
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    const std::string gitHubClientId_;
    const std::string googleClientId_;
    // Declared before io_ and acceptor_, so the key exists before the server can answer a request
    // for the key set.
    TestRsaKey key_;
    boost::asio::io_context io_;
    // acceptor_ is optional so the destructor can destroy it explicitly, after the server thread
    // has been joined.
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    // Codes not yet exchanged, then issued tokens, each mapped to its user; both maps,
    // googleCodes_ and issued_ are guarded by mutex_.
    std::map<std::string, GitHubUser> codes_;
    std::map<std::string, GitHubUser> tokens_;
    std::map<std::string, std::string> googleCodes_;
    int issued_ = 0;
    std::atomic<bool> down_ = false;
    std::atomic<int> keyFetches_ = 0;
};

}  // namespace harrowlin::testing
