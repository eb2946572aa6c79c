// The desktop entry that registers the application for its URL schemes.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harrowlin/sdk/oauth_providers.h"

namespace harrowlin::app {
namespace {

// Reads the entry from the path the build defines as HARROWLIN_APP_DESKTOP_ENTRY. It checks the
// header, the Exec line that passes URLs as %U, and a MimeType handler for the control scheme and
// both sign-in callback schemes.
TEST(DesktopEntryTest, RegistersTheControlAndBothSignInCallbackSchemes) {
    std::ifstream file(HARROWLIN_APP_DESKTOP_ENTRY);
    std::stringstream content;
    content << file.rdbuf();
    const std::string entry = content.str();
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(entry.find("\nExec=harrowlin-agent-app %U\n"), std::string::npos) << entry;
    std::string mimeTypes;
    const auto at = entry.find("\nMimeType=");
    ASSERT_NE(at, std::string::npos);
    // 10 is the length of "\nMimeType=". The search for the line end starts past the leading
    // newline, so the substring holds just the list of values.
    mimeTypes = entry.substr(at + 10, entry.find('\n', at + 1) - at - 10);
    for (const std::string_view scheme :
         {std::string_view("harrowlin"), sdk::GitHubOAuth::callbackScheme,
          sdk::GoogleOAuth::callbackScheme}) {
        // Requiring the trailing semicolon keeps one scheme from matching as the prefix of a
        // longer one.
        EXPECT_NE(mimeTypes.find("x-scheme-handler/" + std::string(scheme) + ";"),
                  std::string::npos)
            << scheme << " in " << mimeTypes;
    }
}

}  // namespace
}  // namespace harrowlin::app
