// Arbitrary bytes as the body of every account-service answer the REST clients decode, through
// the clients' own decoding: a body is refused with a decoding error only, one that is accepted is
// strict JSON in UTF-8, and each record read from it encodes and decodes back to itself.

#include <boost/json/parse.hpp>
#include <cstdlib>

#include "account_request.h"
#include "harrowlin/protocol/utf8.h"

using namespace harrowlin;
using namespace harrowlin::sdk;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <class Record>
void checkRecord(const Record& record) {
    check(decodeRecord<Record>(encodeRecord(record)) == record);
}

// Decodes the body as the client that receives T does. Whether it was accepted.
template <class T, class Error>
bool accepts(const protocol::Bytes& body, std::string_view root) {
    T value;
    try {
        value = detail::decodeBody<T, Error>(body, root);
    } catch (const AccountServiceError& error) {
        check(error.kind() == AccountServiceError::Case::decoding);
        return false;
    }
    if constexpr (std::is_same_v<T, std::vector<DeviceSummary>>) {
        for (const auto& device : value) checkRecord(device);
    } else if constexpr (std::is_same_v<T, std::optional<DeviceSummary>>) {
        if (value) checkRecord(*value);
    } else {
        checkRecord(value);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const protocol::Bytes body(data, data + size);
    bool accepted = false;
    accepted |= accepts<AuthTokens, AuthClientError>(body, "AuthTokens");
    accepted |= accepts<AuthUser, AuthClientError>(body, "AuthUser");
    accepted |= accepts<DeviceSummary, DeviceRegistryError>(body, "DeviceSummary");
    accepted |= accepts<std::vector<DeviceSummary>, DeviceRegistryError>(body, "[DeviceSummary]");
    accepted |= accepts<std::optional<DeviceSummary>, DeviceRegistryError>(body, "DeviceSummary");
    accepted |= accepts<RelayTokenResponse, RelayTokenError>(body, "RelayTokenResponse");
    if (accepted) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        check(protocol::utf8::isValid(text));
        boost::json::parse_options options;
        options.max_depth = protocol::json::kMaxJsonDepth;
        boost::json::error_code ec;
        boost::json::parse(text, ec, {}, options);
        check(!ec);
    }
    return 0;
}
