// Arbitrary bytes as each of GitHub's answers: the token answer, the user and the e-mail list are
// refused with the error their reader names, or read.

#include <string_view>

#include "harrowlin/account/identity_providers.h"

using namespace harrowlin::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        provider_answers::githubAccessToken(text);
    } catch (const CredentialRefused&) {
    } catch (const ProviderUnavailable&) {
    }
    try {
        provider_answers::githubUser(text);
    } catch (const ProviderUnavailable&) {
    }
    provider_answers::githubPrimaryEmail(text);
    return 0;
}
