#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "harrowlin/sdk/http_session.h"

namespace harrowlin::sdk {

// How a browser sign-in ended without a result. Nothing is shown or logged for either.
class OAuthFlowError : public std::runtime_error {
  public:
    enum class Case { cancelled, cannotStart };
    explicit OAuthFlowError(Case kind);
    Case kind() const noexcept { return kind_; }
    bool operator==(const OAuthFlowError& other) const noexcept { return kind_ == other.kind_; }

  private:
    Case kind_;
};

// Sign-in with GitHub: the authorization code itself is the sign-in token for the account service.
namespace GitHubOAuth {

inline constexpr std::string_view clientID = "Xs69rxK4sRb7Ot0aWm3u";
inline constexpr std::string_view callbackScheme = "harrowlin";
inline constexpr std::string_view redirectURI = "harrowlin://oauth/github";
inline constexpr std::string_view scope = "read:user user:email";

// Where the provider is reached: an origin (scheme, host, optional port), and the OAuth
// application that asks. Tests point it at a server of their own; a self-hosted account service
// brings its own application.
struct Hosts {
    std::string authorization = "https://github.com";
    std::string clientID = std::string(GitHubOAuth::clientID);
};

// <authorization>/login/oauth/authorize?client_id=..&redirect_uri=..&scope=..&state=.., values
// percent-encoded for a query (a space as %20; ":" and "/" kept).
std::string authorizeURL(std::string_view state, const Hosts& hosts = {});

// The "code" of a callback URL whose first "state" item equals expectedState exactly; nothing
// for any other callback (an error reply included).
std::optional<std::string> parseCode(std::string_view callbackURL, std::string_view expectedState);

}  // namespace GitHubOAuth

// Sign-in with Google: the code is exchanged here with PKCE (no client secret), and the ID token
// is the sign-in token for the account service.
namespace GoogleOAuth {

inline constexpr std::string_view clientID =
    "402771958316-q7hk2mzt0wce85lrxa3nfy6dpu1gbs4v.apps.googleusercontent.com";
inline constexpr std::string_view callbackScheme =
    "com.googleusercontent.apps.402771958316-q7hk2mzt0wce85lrxa3nfy6dpu1gbs4v";
inline constexpr std::string_view redirectURI =
    "com.googleusercontent.apps.402771958316-q7hk2mzt0wce85lrxa3nfy6dpu1gbs4v:/oauth2redirect";
inline constexpr std::string_view scope = "openid email profile";

// Where the provider is reached: origins (scheme, host, optional port), and the OAuth client
// that asks. Tests point them at a server of their own; a self-hosted account service brings its
// own client. Not an aggregate, so that it is safe to build inside a co_await expression
// (runOn in harrowlin/core/async.h says why); set the fields after construction.
struct Hosts {
    Hosts() = default;

    std::string authorization = "https://accounts.google.com";
    std::string token = "https://oauth2.googleapis.com";
    std::string clientID = std::string(GoogleOAuth::clientID);
};

// An installed application's client id ("<id>.apps.googleusercontent.com") reversed into its
// callback scheme ("com.googleusercontent.apps.<id>"), and its redirect URI (the scheme and
// ":/oauth2redirect"); nothing for an id not of that form.
std::optional<std::string> callbackSchemeFor(std::string_view clientID);
std::optional<std::string> redirectURIFor(std::string_view clientID);

// The token endpoint's answer as read here; every other member is ignored.
struct TokenResponse {
    std::optional<std::string> id_token;
};

// A new PKCE code verifier: 32 secure random bytes in URL-safe Base64 without padding (43
// characters).
std::string codeVerifier();
// The S256 challenge of a verifier: SHA-256 of its bytes, URL-safe Base64 without padding.
std::string codeChallenge(std::string_view verifier);

// <authorization>/o/oauth2/v2/auth with client_id, redirect_uri, response_type=code, scope,
// state, code_challenge and code_challenge_method=S256, in that order.
std::string authorizeURL(std::string_view state, std::string_view codeChallenge,
                         const Hosts& hosts = {});

// As GitHubOAuth::parseCode.
std::optional<std::string> parseCode(std::string_view callbackURL, std::string_view expectedState);

// POSTs the code and verifier to <token>/token as a form and returns the answer's id_token.
// An answer without a usable id_token (any error answer too, whatever its status) throws
// OAuthFlowError cannotStart; a request that got no answer throws HttpSession::Error.
asio::awaitable<std::string> exchangeCodeForIDToken(std::string code, std::string codeVerifier,
                                                    std::shared_ptr<HttpSession> session,
                                                    Hosts hosts = {});

}  // namespace GoogleOAuth

}  // namespace harrowlin::sdk
