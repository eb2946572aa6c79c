/*
 * Reads service base URLs and OAuth client IDs from environment variables, falling back to
 * built-in defaults whenever a variable is unset, empty or fails its check.
 */
#include "harrowlin/app/app_config.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "harrowlin/sdk/oauth_providers.h"

namespace harrowlin::app {

namespace AppConfig {

const char* const kDefaultBaseURL = "https://account.harrowlin.tollimark.co.kr";

std::string baseURL(const char* variable) {
    const char* value = std::getenv(variable);
    // Only a non-empty value that parses as an absolute URI is used, so a relative path or stray
    // text falls back to the default.
    if (value != nullptr && *value != '\0' && boost::urls::parse_absolute_uri(value)) return value;
    return kDefaultBaseURL;
}

std::string authBaseURL() {
    return baseURL("HARROWLIN_AUTH_BASE_URL");
}

std::string apiBaseURL() {
    return baseURL("HARROWLIN_API_BASE_URL");
}

std::string gitHubClientID() {
    const char* value = std::getenv("HARROWLIN_GITHUB_CLIENT_ID");
    if (value == nullptr || *value == '\0') return std::string(sdk::GitHubOAuth::clientID);
    // Any space, control character or DEL rejects the whole value, not just that character.
    for (const char* c = value; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f)
            return std::string(sdk::GitHubOAuth::clientID);
    }
    return value;
}

std::string googleClientID() {
    const char* value = std::getenv("HARROWLIN_GOOGLE_CLIENT_ID");
    // A Google ID is used only when the SDK can derive a callback scheme from it; an empty value
    // goes through that same check.
    if (value == nullptr || !sdk::GoogleOAuth::callbackSchemeFor(value))
        return std::string(sdk::GoogleOAuth::clientID);
    return value;
}

}  // namespace AppConfig

}  // namespace harrowlin::app
