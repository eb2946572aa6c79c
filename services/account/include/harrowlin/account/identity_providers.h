#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlin::account {

namespace asio = boost::asio;

// Where the providers are reached and what this deployment is registered as. The endpoints
// default to the real providers; tests and self-hosted providers point elsewhere.
struct ProviderSettings {
    std::string gitHubClientID;
    std::string githubClientSecret;
    std::string githubTokenURL = "https://github.com/login/oauth/access_token";
    std::string githubApiURL = "https://api.github.com";
    std::string googleClientID;
    std::string googleKeysURL = "https://www.googleapis.com/oauth2/v3/certs";
    // Each request to a provider, from connecting to the end of its answer.
    std::chrono::milliseconds timeout{10'000};
};

// Who a provider says signed in.
struct Identity {
    std::string provider;
    std::string subject;  // the provider's own, stable id of the person
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    std::string login;  // for the log: GitHub login or Google subject
};

// The credential is not good: a wrong or used code, a forged, expired or foreign token. 401.
class CredentialRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The provider did not answer, or answered something unusable. 502.
class ProviderUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The providers' answers, read strictly. Each throws CredentialRefused or ProviderUnavailable as
// its comment says; they take any bytes (the fuzz targets feed them).
namespace provider_answers {

// GitHub's token endpoint answer: the access token, CredentialRefused for its "error" answer
// (a wrong or used code), ProviderUnavailable for anything else without a token.
std::string githubAccessToken(std::string_view body);

struct GitHubUser {
    std::string id;  // GitHub's number, as text
    std::string login;
    std::optional<std::string> name;
    std::optional<std::string> email;
};
// GET /user. ProviderUnavailable when it is not a user.
GitHubUser githubUser(std::string_view body);
// GET /user/emails: the primary address when it is verified.
std::optional<std::string> githubPrimaryEmail(std::string_view body);

// One RSA public key of Google's published set.
struct PublishedKey {
    std::string keyID;
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
};
// The published key set ({"keys":[{"kid","kty":"RSA","n","e"}...]}); keys of other kinds are
// left out. ProviderUnavailable when it is not a key set.
std::vector<PublishedKey> googleKeys(std::string_view body);

// An ID token split and read, not yet verified.
struct IdToken {
    std::string keyID;
    std::string signedPart;  // header "." payload, as sent
    std::vector<std::uint8_t> signature;
    std::string issuer;
    std::string audience;
    std::int64_t expiresAt = 0;
    std::string subject;
    std::optional<std::string> email;
    bool emailVerified = false;
    std::optional<std::string> name;
};
// CredentialRefused for anything but a well-formed RS256 JWT with the claims above.
IdToken googleIdToken(std::string_view token);

// Whether the signature over the signed part is the key's (RSASSA-PKCS1-v1_5 with SHA-256).
bool rs256Verifies(const PublishedKey& key, std::string_view signedPart,
                   const std::vector<std::uint8_t>& signature);

}  // namespace provider_answers

// Signs people in with the providers: GitHub by exchanging the authorization code and reading
// the user; Google by verifying the ID token against Google's published keys, which are kept for
// as long as their answer's cache headers allow.
//
// Thread-safe: any number of sign-ins may run at once, on any threads.
class IdentityProviders {
  public:
    explicit IdentityProviders(ProviderSettings settings);
    ~IdentityProviders();

    // Throws CredentialRefused or ProviderUnavailable.
    asio::awaitable<Identity> github(std::string code);
    asio::awaitable<Identity> google(std::string idToken);

    const ProviderSettings& settings() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::account
