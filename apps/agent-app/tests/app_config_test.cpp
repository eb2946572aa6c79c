/*
 * Checks how the base URLs and the OAuth client IDs are chosen. A value in the environment is used
 * only when it has a valid form; otherwise the built-in value is used. Each case sets its variable
 * through a ScopedEnvironmentVariable, which exists only for that iteration, so the cases do not
 * affect each other.
 */
#include "harrowlin/app/app_config.h"

#include <gtest/gtest.h>

#include <optional>

#include "harrowlin/sdk/oauth_providers.h"
#include "harrowlin/testing/scoped_environment_variable.h"

namespace harrowlin::app {
namespace {

using harrowlin::testing::ScopedEnvironmentVariable;

// An empty value, or one without a scheme, falls back to the default, while an accepted URL is
// returned exactly as given, including a trailing slash.
TEST(AppConfigTest, BaseURLsComeFromTheEnvironmentElseTheDefault) {
    const struct {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, AppConfig::kDefaultBaseURL},
        {"", AppConfig::kDefaultBaseURL},
        {"not a url", AppConfig::kDefaultBaseURL},
        {"/relative/path", AppConfig::kDefaultBaseURL},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://accounts.example.com/base/", "https://accounts.example.com/base/"},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable auth("HARROWLIN_AUTH_BASE_URL", c.value);
        // The API variable stays unset in every case, so any auth URL read back comes only from
        // its own variable and never reaches the API URL.
        ScopedEnvironmentVariable api("HARROWLIN_API_BASE_URL", std::nullopt);
        EXPECT_EQ(AppConfig::authBaseURL(), c.expected) << c.value.value_or("(unset)");
        EXPECT_EQ(AppConfig::apiBaseURL(), AppConfig::kDefaultBaseURL);
    }
    ScopedEnvironmentVariable api("HARROWLIN_API_BASE_URL", "https://api.example.com");
    EXPECT_EQ(AppConfig::apiBaseURL(), "https://api.example.com");
    // The default itself must use https.
    EXPECT_TRUE(std::string(AppConfig::kDefaultBaseURL).starts_with("https://"));
}

TEST(AppConfigTest, OAuthClientIdsComeFromTheEnvironmentElseTheBuiltInOnes) {
    {
        ScopedEnvironmentVariable gitHub("HARROWLIN_GITHUB_CLIENT_ID", std::nullopt);
        ScopedEnvironmentVariable google("HARROWLIN_GOOGLE_CLIENT_ID", std::nullopt);
        // With both variables unset, the built-in IDs from the SDK's OAuth providers are used.
        EXPECT_EQ(AppConfig::gitHubClientID(), sdk::GitHubOAuth::clientID);
        EXPECT_EQ(AppConfig::googleClientID(), sdk::GoogleOAuth::clientID);
    }
    const struct {
        const char* variable;
        std::string value;
        std::string expected;
        // Each case names the reader to call, so the same loop checks both providers.
        std::string (*read)();
    } cases[] = {
        {"HARROWLIN_GITHUB_CLIENT_ID", "Iv1.own", "Iv1.own", &AppConfig::gitHubClientID},
        {"HARROWLIN_GITHUB_CLIENT_ID", "", std::string(sdk::GitHubOAuth::clientID),
         &AppConfig::gitHubClientID},
        {"HARROWLIN_GITHUB_CLIENT_ID", "two words", std::string(sdk::GitHubOAuth::clientID),
         &AppConfig::gitHubClientID},
        {"HARROWLIN_GOOGLE_CLIENT_ID", "77-own.apps.googleusercontent.com",
         "77-own.apps.googleusercontent.com", &AppConfig::googleClientID},
        // Without the installed-application form there is no callback scheme to derive.
        {"HARROWLIN_GOOGLE_CLIENT_ID", "77-own.example.com",
         std::string(sdk::GoogleOAuth::clientID), &AppConfig::googleClientID},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable variable(c.variable, c.value);
        EXPECT_EQ(c.read(), c.expected) << c.variable << "=" << c.value;
    }
}

}  // namespace
}  // namespace harrowlin::app
