/*
 * Handles sign-in through GitHub and Google. For GitHub, github() trades an authorization code for
 * an access token and then reads the user and the user's email list. For Google, google() parses
 * an ID token, finds its signing key in a cached set, checks the RS256 signature and then checks
 * issuer, audience, expiry and verified email. The provider_answers functions only parse and
 * verify, while State does the fetching. State also keeps the key cache under its mutex. Each
 * coroutine copies the shared State pointer, so State outlives an IdentityProviders destroyed
 * while a sign-in is still suspended.
 */
#include "harrowlin/account/identity_providers.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <ctime>
#include <mutex>

#include "harrowlin/net/client_tls.h"
#include "harrowlin/protocol/base64.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/json_coding.h"
#include "http_fetch.h"

namespace harrowlin::account {

namespace provider_answers {

namespace {

namespace json = boost::json;

// The JSON object of a provider's answer, or `fail` with why.
template <class Failure>
json::object objectOf(std::string_view body, std::string_view what) {
    // Failure picks who is blamed for bad JSON: ProviderUnavailable for a provider's answer,
    // CredentialRefused for the parts of a client's token.
    try {
        auto document = protocol::json::parse(body, what);
        if (!document.is_object()) throw Failure(std::string(what) + " is not a JSON object");
        return std::move(document.as_object());
    } catch (const protocol::DecodingError& error) {
        throw Failure(error.what());
    }
}

// A missing key and a value of another type both give nullopt. A comparison such as != "RS256"
// therefore treats a missing value as a mismatch.
std::optional<std::string> optionalString(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// The token comes from the client, so text that does not decode refuses the credential instead of
// blaming the provider.
std::vector<std::uint8_t> base64URL(std::string_view text) {
    auto bytes = protocol::base64URLDecode(text);
    if (!bytes) throw CredentialRefused("the ID token is not base64url");
    return std::move(*bytes);
}

}  // namespace

// A non-empty access_token wins. Without one, an "error" field means the code itself was refused,
// and its text is cut to 64 characters for the message. Any other answer counts as a fault on
// GitHub's side.
std::string githubAccessToken(std::string_view body) {
    const auto answer = objectOf<ProviderUnavailable>(body, "GitHub's token answer");
    if (const auto token = optionalString(answer, "access_token"); token && !token->empty())
        return *token;
    if (const auto error = optionalString(answer, "error"))
        throw CredentialRefused("GitHub refused the code: " + error->substr(0, 64));
    throw ProviderUnavailable("GitHub's token answer holds no token");
}

GitHubUser githubUser(std::string_view body) {
    const auto answer = objectOf<ProviderUnavailable>(body, "GitHub's user");
    const auto* id = answer.if_contains("id");
    const auto login = optionalString(answer, "login");
    // The id must be a positive JSON integer and is returned as decimal text, so 583231 becomes
    // "583231".
    if (!id || !id->is_int64() || id->as_int64() <= 0 || !login || login->empty()) {
        throw ProviderUnavailable("GitHub's user has no id or login");
    }
    return {std::to_string(id->as_int64()), *login, optionalString(answer, "name"),
            optionalString(answer, "email")};
}

// Returns the first entry whose primary and verified are both the boolean true and whose email is
// a string. An answer that is not an array, or an entry that is not an object, gives no address.
std::optional<std::string> githubPrimaryEmail(std::string_view body) {
    try {
        const auto document = protocol::json::parse(body, "GitHub's emails");
        const auto* entries = document.if_array();
        if (!entries) return std::nullopt;
        for (const auto& entry : *entries) {
            const auto* object = entry.if_object();
            if (!object) continue;
            const auto* primary = object->if_contains("primary");
            const auto* verified = object->if_contains("verified");
            const auto email = optionalString(*object, "email");
            if (primary && primary->is_bool() && primary->get_bool() && verified &&
                verified->is_bool() && verified->get_bool() && email) {
                return email;
            }
        }
    } catch (const protocol::DecodingError&) {
        // An unreadable list only costs the address; the sign-in stands without it.
    }
    return std::nullopt;
}

// Only RSA entries with string kid, n and e that decode to non-empty bytes are kept; the others
// are skipped. An empty result is not an error here, because google() then finds no matching key
// and refuses the token.
std::vector<PublishedKey> googleKeys(std::string_view body) {
    const auto answer = objectOf<ProviderUnavailable>(body, "Google's keys");
    const auto* keys = answer.if_contains("keys");
    if (!keys || !keys->is_array()) throw ProviderUnavailable("Google's keys hold no \"keys\"");
    std::vector<PublishedKey> result;
    for (const auto& entry : keys->get_array()) {
        const auto* object = entry.if_object();
        if (!object || optionalString(*object, "kty") != "RSA") continue;
        const auto kid = optionalString(*object, "kid");
        const auto n = optionalString(*object, "n");
        const auto e = optionalString(*object, "e");
        if (!kid || !n || !e) continue;
        auto modulus = protocol::base64URLDecode(*n);
        auto exponent = protocol::base64URLDecode(*e);
        if (!modulus || !exponent || modulus->empty() || exponent->empty()) continue;
        result.push_back({*kid, std::move(*modulus), std::move(*exponent)});
    }
    return result;
}

IdToken googleIdToken(std::string_view token) {
    const auto firstDot = token.find('.');
    const auto secondDot =
        firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
    // Requires exactly two dots: "a.b.c" passes, while "a.b" and "a.b.c.d" are refused.
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != token.npos) {
        throw CredentialRefused("the ID token is not a JWT");
    }
    IdToken result;
    const auto headerBytes = base64URL(token.substr(0, firstDot));
    const auto payloadBytes = base64URL(token.substr(firstDot + 1, secondDot - firstDot - 1));
    result.signature = base64URL(token.substr(secondDot + 1));
    // The signature covers the header and payload as text, including the dot between them, not
    // their decoded bytes, so the original text is kept for verification.
    result.signedPart = std::string(token.substr(0, secondDot));

    const auto header = objectOf<CredentialRefused>(
        std::string_view(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size()),
        "the ID token's header");
    if (optionalString(header, "alg") != "RS256")
        throw CredentialRefused("the ID token is not signed with RS256");
    result.keyID = optionalString(header, "kid").value_or("");

    const auto payload = objectOf<CredentialRefused>(
        std::string_view(reinterpret_cast<const char*>(payloadBytes.data()), payloadBytes.size()),
        "the ID token's claims");
    const auto* exp = payload.if_contains("exp");
    const auto subject = optionalString(payload, "sub");
    // exp must be an integer, so a fractional or text expiry is refused along with a missing one.
    if (!exp || !exp->is_int64() || !subject || subject->empty()) {
        throw CredentialRefused("the ID token lacks its expiry or subject");
    }
    result.expiresAt = exp->as_int64();
    result.subject = *subject;
    result.issuer = optionalString(payload, "iss").value_or("");
    // aud is read only as a string. An array-valued aud therefore becomes empty and fails the
    // audience check in google().
    result.audience = optionalString(payload, "aud").value_or("");
    result.email = optionalString(payload, "email");
    // Google writes a boolean; some of its older tokens carried the text "true".
    if (const auto* verified = payload.if_contains("email_verified")) {
        result.emailVerified = (verified->is_bool() && verified->get_bool()) ||
                               (verified->is_string() && verified->get_string() == "true");
    }
    result.name = optionalString(payload, "name");
    return result;
}

// Builds an RSA public key from the raw big-endian modulus and exponent through OpenSSL's
// parameter builder, then verifies a SHA-256 digest signature. Every step sits in one && chain, so
// the first failure skips straight to cleanup with verified still false. OpenSSL's free functions
// accept null, so one cleanup path serves every point of failure.
bool rs256Verifies(const PublishedKey& key, std::string_view signedPart,
                   const std::vector<std::uint8_t>& signature) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    BIGNUM* n = BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr);
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_MD_CTX* digest = nullptr;
    bool verified = false;
    if (build && n && e && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) &&
        (params = OSSL_PARAM_BLD_to_param(build)) &&
        (context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) &&
        EVP_PKEY_fromdata_init(context) == 1 &&
        EVP_PKEY_fromdata(context, &publicKey, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
        (digest = EVP_MD_CTX_new()) &&
        EVP_DigestVerifyInit(digest, nullptr, EVP_sha256(), nullptr, publicKey) == 1) {
        // Only a result of 1 counts. A mismatch (0) and an internal error (negative) both leave
        // the token unverified.
        verified = EVP_DigestVerify(digest, signature.data(), signature.size(),
                                    reinterpret_cast<const unsigned char*>(signedPart.data()),
                                    signedPart.size()) == 1;
    }
    EVP_MD_CTX_free(digest);
    EVP_PKEY_free(publicKey);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    BN_free(e);
    BN_free(n);
    OSSL_PARAM_BLD_free(build);
    return verified;
}

}  // namespace provider_answers

namespace {

// Tokens that ran out this little ago still pass: the two clocks may differ a bit.
constexpr std::int64_t kClockSkewSeconds = 60;
// A token naming a key the cache lacks fetches the set again, but not more often than this.
constexpr auto kKeyRefetchInterval = std::chrono::seconds(30);

// A value in an application/x-www-form-urlencoded body: everything but the unreserved characters
// percent-encoded, in upper-case hexadecimal (a space too, as "%20").
std::string formEncode(std::string_view text) {
    // Example: "a b&c" becomes "a%20b%26c", so a secret or code holding '&' or '=' cannot split
    // the form.
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace

// Shared by the IdentityProviders handle and every coroutine still running.
struct IdentityProviders::State {
    explicit State(ProviderSettings settings) : settings(std::move(settings)) {}

    // Uses the calling coroutine's executor and the configured time-out. A FetchError becomes
    // ProviderUnavailable, so a network failure reads as the provider being down, never as a
    // refused credential.
    asio::awaitable<FetchResponse> get(std::string url,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::string method = "GET", std::string body = {}) {
        const auto executor = co_await asio::this_coro::executor;
        FetchRequest request{std::move(method), std::move(url), std::move(headers),
                             std::move(body)};
        try {
            auto fetching = fetch(executor, *tls, std::move(request), settings.timeout);
            co_return co_await std::move(fetching);
        } catch (const FetchError& error) {
            throw ProviderUnavailable(error.what());
        }
    }

    // The published keys, fetched when the cache has run out or lacks the token's key.
    asio::awaitable<std::vector<provider_answers::PublishedKey>> keysFor(std::string keyID) {
        // The mutex is released before any co_await: a std::mutex must not stay locked across a
        // suspension, since the coroutine may resume on another thread. Two callers may therefore
        // both fetch, and the later one's set replaces the earlier.
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex);
            const bool fresh = now < keysExpire;
            const bool known = std::any_of(keys.begin(), keys.end(),
                                           [&](const auto& key) { return key.keyID == keyID; });
            // The cache serves a key it lacks only within 30 seconds of the last fetch. Example:
            // with max-age 3600 fetched at t=0, an unknown kid at t=10 gets the cached set and
            // google() refuses it, while at t=40 the set is fetched again. The default keysExpire
            // is never fresh, so the first call always fetches.
            if (fresh && (known || now < lastFetch + kKeyRefetchInterval)) co_return keys;
        }
        auto fetching = get(settings.googleKeysURL, {});
        const FetchResponse answer = co_await std::move(fetching);
        if (answer.status != 200) {
            throw ProviderUnavailable("Google's keys answered " + std::to_string(answer.status));
        }
        auto fetched = provider_answers::googleKeys(answer.body);
        std::lock_guard lock(mutex);
        keys = fetched;
        lastFetch = std::chrono::steady_clock::now();
        // A max-age of 0 makes keysExpire equal lastFetch, so the set serves only this call and
        // the next call fetches again.
        keysExpire = lastFetch + std::chrono::seconds(answer.maxAge);
        co_return fetched;
    }

    const ProviderSettings settings;
    // The providers are verified against the system's trust store.
    const std::shared_ptr<asio::ssl::context> tls = client_tls::context(std::nullopt, true);
    std::mutex mutex;
    std::vector<provider_answers::PublishedKey> keys;
    std::chrono::steady_clock::time_point keysExpire{};
    std::chrono::steady_clock::time_point lastFetch{};
};

IdentityProviders::IdentityProviders(ProviderSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {}

IdentityProviders::~IdentityProviders() = default;

const ProviderSettings& IdentityProviders::settings() const {
    return state_->settings;
}

asio::awaitable<Identity> IdentityProviders::github(std::string code) {
    // The copied pointer keeps State, and the settings reference taken from it, alive across every
    // suspension below.
    auto state = state_;
    const auto& settings = state->settings;
    if (settings.gitHubClientID.empty() || settings.githubClientSecret.empty()) {
        throw CredentialRefused("GitHub sign-in is not configured on this service");
    }
    // Each value is percent-encoded so that the form's & and = separators stay unambiguous.
    const std::string form = "client_id=" + formEncode(settings.gitHubClientID) +
                             "&client_secret=" + formEncode(settings.githubClientSecret) +
                             "&code=" + formEncode(code);
    auto exchanging = state->get(
        settings.githubTokenURL,
        {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
        "POST", form);
    const FetchResponse tokenAnswer = co_await std::move(exchanging);
    // A refused code arrives in a 200 answer and is recognised by githubAccessToken. Any other
    // status counts as a fault on GitHub's side.
    if (tokenAnswer.status != 200) {
        throw ProviderUnavailable("GitHub's token endpoint answered " +
                                  std::to_string(tokenAnswer.status));
    }
    const std::string accessToken = provider_answers::githubAccessToken(tokenAnswer.body);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Accept", "application/vnd.github+json"}, {"Authorization", "Bearer " + accessToken}};

    auto reading = state->get(settings.githubApiURL + "/user", headers);
    const FetchResponse userAnswer = co_await std::move(reading);
    // A 401 means GitHub did not accept the token it had just issued, so the credential is
    // refused.
    if (userAnswer.status == 401) throw CredentialRefused("GitHub refused its own token");
    if (userAnswer.status != 200) {
        throw ProviderUnavailable("GitHub's user API answered " +
                                  std::to_string(userAnswer.status));
    }
    const auto user = provider_answers::githubUser(userAnswer.body);

    auto listing = state->get(settings.githubApiURL + "/user/emails", headers);
    const FetchResponse emailsAnswer = co_await std::move(listing);
    std::optional<std::string> email;
    // Any status other than 200, or an unreadable list, only leaves the email empty; the sign-in
    // goes on.
    if (emailsAnswer.status == 200) email = provider_answers::githubPrimaryEmail(emailsAnswer.body);
    // The name falls back to the login when GitHub gives none.
    co_return Identity{"github", user.id, email, user.name ? user.name : user.login, user.login};
}

asio::awaitable<Identity> IdentityProviders::google(std::string idToken) {
    auto state = state_;
    const auto& settings = state->settings;
    if (settings.googleClientID.empty()) {
        throw CredentialRefused("Google sign-in is not configured on this service");
    }
    // Parsing comes first, so a malformed token is refused before any network call.
    const auto token = provider_answers::googleIdToken(idToken);
    auto loading = state->keysFor(token.keyID);
    const auto keys = co_await std::move(loading);
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&](const auto& k) { return k.keyID == token.keyID; });
    // The signature is checked before any claim is trusted. Issuer, audience, expiry and email are
    // read from the payload but decide nothing until the signature has verified.
    if (key == keys.end()) throw CredentialRefused("the ID token names no published key");
    if (!provider_answers::rs256Verifies(*key, token.signedPart, token.signature))
        throw CredentialRefused("the ID token's signature does not verify");
    if (token.issuer != "https://accounts.google.com" && token.issuer != "accounts.google.com")
        throw CredentialRefused("the ID token is not Google's");
    if (token.audience != settings.googleClientID)
        throw CredentialRefused("the ID token is for another application");
    // With 60 seconds of skew, a token whose exp is 1000 passes until time 1059 and is refused
    // from 1060 on.
    if (token.expiresAt + kClockSkewSeconds <= std::time(nullptr))
        throw CredentialRefused("the ID token has expired");
    if (!token.email || !token.emailVerified)
        throw CredentialRefused("the ID token's email is not verified");
    co_return Identity{"google", token.subject, token.email, token.name, token.subject};
}

}  // namespace harrowlin::account
