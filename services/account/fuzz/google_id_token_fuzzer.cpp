// Arbitrary bytes as a Google ID token and as Google's published key set: reading either refuses
// it with its own error or gives a token and keys that a signature check takes without failing.

#include <string_view>

#include "harrowlin/account/identity_providers.h"

using namespace harrowlin::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<provider_answers::PublishedKey> keys;
    try {
        keys = provider_answers::googleKeys(text);
    } catch (const ProviderUnavailable&) {
    }
    try {
        const auto token = provider_answers::googleIdToken(text);
        for (const auto& key : keys) {
            provider_answers::rs256Verifies(key, token.signedPart, token.signature);
        }
    } catch (const CredentialRefused&) {
    }
    return 0;
}
