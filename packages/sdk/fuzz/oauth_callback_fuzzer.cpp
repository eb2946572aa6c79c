// Arbitrary callback URLs and expected states through both providers' parseCode: they agree, a
// code is found only in a URL whose "state" item is the expected state, and a callback formed
// from the state and the code found gives that code back. The input is the expected state, a
// newline, then the URL.

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdlib>
#include <string_view>

#include "harrowlin/sdk/oauth_providers.h"

using namespace harrowlin::sdk;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string_view state = input.substr(0, newline);
    const std::string_view url = input.substr(newline + 1);

    const auto code = GitHubOAuth::parseCode(url, state);
    check(GoogleOAuth::parseCode(url, state) == code);
    if (!code) return 0;
    check(url.find('?') != std::string_view::npos);

    for (const std::string_view redirect : {GitHubOAuth::redirectURI, GoogleOAuth::redirectURI}) {
        const std::string callback =
            std::string(redirect) +
            "?code=" + boost::urls::encode(*code, boost::urls::unreserved_chars) +
            "&state=" + boost::urls::encode(state, boost::urls::unreserved_chars);
        check(GitHubOAuth::parseCode(callback, state) == code);
        check(!GitHubOAuth::parseCode(callback, std::string(state) + "x"));
    }
    return 0;
}
