/*
 * Builds the browser sign-in URLs for GitHub and Google, takes the authorization code out of the
 * callback URL once its state matches, and for Google trades that code for an ID token over an
 * HTTP session. Both providers build their authorize URL with urlWithQuery and read the callback
 * with codeFromCallback. Google adds PKCE: codeVerifier makes a random verifier and codeChallenge
 * its S256 challenge, and that same verifier must later go to exchangeCodeForIDToken. The Google
 * redirect URI is derived from the client ID in both requests, so they always carry the same one.
 */
#include "harrowlin/sdk/oauth_providers.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <initializer_list>
#include <utility>

#include "account_json.h"
#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/base64.h"

namespace harrowlin::protocol::json {
// Maps the JSON key "id_token" to TokenResponse::id_token for detail::decodeJSON; it is the only
// field listed.
template <>
struct JsonFields<sdk::GoogleOAuth::TokenResponse> {
    static constexpr auto list =
        std::make_tuple(field("id_token", &sdk::GoogleOAuth::TokenResponse::id_token));
};
}  // namespace harrowlin::protocol::json

namespace harrowlin::sdk {

namespace {

// What a query value may hold unescaped: path characters, "/" and "?", except the item
// separators and "+", which many servers read as a space.
constexpr boost::urls::grammar::lut_chars queryValueChars = boost::urls::pchars +
                                                            boost::urls::grammar::lut_chars("/?") -
                                                            boost::urls::grammar::lut_chars("&=+");

// Removes every trailing slash, so "origin//" becomes "origin" before a path that starts with "/"
// is appended; an empty origin stays empty.
std::string withoutTrailingSlash(std::string origin) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

// The first item follows "?" and the rest follow "&", so the endpoint must not already have a
// query. Only values are escaped, with queryValueChars; names go in as they are. Example: {{"a","x
// y"},{"b","1&2"}} appends "?a=x%20y&b=1%262".
std::string urlWithQuery(
    std::string endpoint,
    std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
    char separator = '?';
    for (const auto& [name, value] : items) {
        endpoint += separator;
        endpoint += name;
        endpoint += '=';
        endpoint += boost::urls::encode(value, queryValueChars);
        separator = '&';
    }
    return endpoint;
}

// Gives "code" only when the first "state" item equals expectedState exactly. A URL that doesn't
// parse, an empty query, or a state that is missing, has no value or differs all give nothing.
// Values are percent-decoded but "+" stays as it is: "?state=s1&code=a%2Bb" with "s1" expected
// gives "a+b".
std::optional<std::string> codeFromCallback(std::string_view callbackURL,
                                            std::string_view expectedState) {
    auto url = boost::urls::parse_uri_reference(callbackURL);
    // An empty query has no items; Boost.URL 1.81 reads past its end iterating one that a fragment
    // follows ("?#").
    if (!url || !url->has_query() || url->encoded_query().empty()) return std::nullopt;
    // "+" is kept as it is: only percent-escapes are decoded.
    const auto params = url->params(boost::urls::encoding_opts(false));
    // The first item with the name decides; a later duplicate is never looked at, and a key
    // without "=" counts as absent.
    auto find = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& param : params) {
            if (param.key != name) continue;
            if (!param.has_value) return std::nullopt;
            return param.value;
        }
        return std::nullopt;
    };
    const std::optional<std::string> state = find("state");
    if (!state || *state != expectedState) return std::nullopt;
    return find("code");
}

// Form encoding of the token request: everything but letters and digits escaped.
std::string formValue(std::string_view value) {
    // Example: "a-b_c" becomes "a%2Db%5Fc".
    return boost::urls::encode(value, boost::urls::grammar::alnum_chars);
}

}  // namespace

// kind_ keeps the case, so a catcher can tell a cancel from a sign-in that could not start.
OAuthFlowError::OAuthFlowError(Case kind)
    : std::runtime_error(kind == Case::cancelled ? "OAuthFlowError: cancelled"
                                                 : "OAuthFlowError: cannotStart"),
      kind_(kind) {}

namespace GitHubOAuth {

// The state passed here is the one parseCode must later be given as expectedState.
std::string authorizeURL(std::string_view state, const Hosts& hosts) {
    return urlWithQuery(withoutTrailingSlash(hosts.authorization) + "/login/oauth/authorize",
                        {{"client_id", hosts.clientID},
                         {"redirect_uri", redirectURI},
                         {"scope", scope},
                         {"state", state}});
}

std::optional<std::string> parseCode(std::string_view callbackURL, std::string_view expectedState) {
    return codeFromCallback(callbackURL, expectedState);
}

}  // namespace GitHubOAuth

namespace GoogleOAuth {

// 32 random bytes, Base64url-encoded; the caller keeps this for exchangeCodeForIDToken, which
// sends it as code_verifier.
std::string codeVerifier() {
    return protocol::base64URLEncode(protocol::AuthCrypto::randomNonce(32));
}

// Base64url of the SHA-256 of the verifier's text; authorizeURL sends it with method "S256".
std::string codeChallenge(std::string_view verifier) {
    return protocol::base64URLEncode(protocol::AuthCrypto::sha256(verifier));
}

// Turns "<id>.apps.googleusercontent.com" into "com.googleusercontent.apps.<id>". It gives nothing
// when the suffix is missing, when the id part is empty, or when the id holds anything but ASCII
// letters, digits, "-" and ".". The suffix match is case-sensitive. Example:
// "123-ab.apps.googleusercontent.com" gives "com.googleusercontent.apps.123-ab".
std::optional<std::string> callbackSchemeFor(std::string_view clientID) {
    constexpr std::string_view kSuffix = ".apps.googleusercontent.com";
    if (!clientID.ends_with(kSuffix) || clientID.size() == kSuffix.size()) return std::nullopt;
    const std::string_view id = clientID.substr(0, clientID.size() - kSuffix.size());
    for (const char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return std::nullopt;
    }
    return "com.googleusercontent.apps." + std::string(id);
}

std::optional<std::string> redirectURIFor(std::string_view clientID) {
    auto scheme = callbackSchemeFor(clientID);
    if (!scheme) return std::nullopt;
    return *scheme + ":/oauth2redirect";
}

std::string authorizeURL(std::string_view state, std::string_view codeChallenge,
                         const Hosts& hosts) {
    // Falls back to the fixed redirectURI when no scheme can be derived; exchangeCodeForIDToken
    // chooses the same way.
    const std::string redirect = redirectURIFor(hosts.clientID).value_or(std::string(redirectURI));
    return urlWithQuery(withoutTrailingSlash(hosts.authorization) + "/o/oauth2/v2/auth",
                        {{"client_id", hosts.clientID},
                         {"redirect_uri", redirect},
                         {"response_type", "code"},
                         {"scope", scope},
                         {"state", state},
                         {"code_challenge", codeChallenge},
                         {"code_challenge_method", "S256"}});
}

std::optional<std::string> parseCode(std::string_view callbackURL, std::string_view expectedState) {
    return codeFromCallback(callbackURL, expectedState);
}

// Every argument is taken by value, so the coroutine frame owns it across the await.
asio::awaitable<std::string> exchangeCodeForIDToken(std::string code, std::string codeVerifier,
                                                    std::shared_ptr<HttpSession> session,
                                                    Hosts hosts) {
    if (!session) throw std::invalid_argument("exchangeCodeForIDToken needs an HTTP session");
    const std::string redirect = redirectURIFor(hosts.clientID).value_or(std::string(redirectURI));
    std::string form;
    // Items are joined by "&" and each value goes through formValue, while names stay as they are.
    // Example: a code of "4/ab" becomes "code=4%2Fab".
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"grant_type", "authorization_code"},
          {"code", code},
          {"client_id", hosts.clientID},
          {"redirect_uri", redirect},
          {"code_verifier", codeVerifier}}) {
        if (!form.empty()) form += '&';
        form += name;
        form += '=';
        form += formValue(value);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = withoutTrailingSlash(hosts.token) + "/token";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = protocol::Bytes(form.begin(), form.end());

    // Whatever the status: an error answer has no id_token and ends the sign-in.
    HttpResponse response = co_await session->send(std::move(request));
    TokenResponse token;
    try {
        token = detail::decodeJSON<TokenResponse>(
            std::string_view(reinterpret_cast<const char*>(response.body.data()),
                             response.body.size()),
            "TokenResponse");
    } catch (const protocol::DecodingError&) {
        // Not the token endpoint's answer: the sign-in cannot go on, and says no more.
        throw OAuthFlowError(OAuthFlowError::Case::cannotStart);
    }
    // An answer that decodes but has no id_token, or an empty one, fails the same way as one that
    // doesn't decode.
    if (!token.id_token || token.id_token->empty())
        throw OAuthFlowError(OAuthFlowError::Case::cannotStart);
    co_return *token.id_token;
}

}  // namespace GoogleOAuth

}  // namespace harrowlin::sdk
