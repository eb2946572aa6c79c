// Arbitrary URLs as a later launch hands them over: every one is a sign-in callback, a control
// command or neither, never both; the command does not depend on letter case; and a callback's
// code is read alike by both providers.

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "harrowlin/app/control_command.h"
#include "harrowlin/sdk/oauth_providers.h"
#include "sign_in_callback.h"

using namespace harrowlin;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const app::ControlCommand command = app::controlCommand(url);
    std::string upper = url;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    check(app::controlCommand(upper) == command);
    if (app::isSignInCallback(url, std::string(sdk::GoogleOAuth::redirectURI))) {
        check(command == app::ControlCommand::unknown);
        check(sdk::GitHubOAuth::parseCode(url, "S") == sdk::GoogleOAuth::parseCode(url, "S"));
    }
    return 0;
}
