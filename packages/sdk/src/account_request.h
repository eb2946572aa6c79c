#pragma once

// The request pattern the three account-service clients share: the path resolved against the
// base URL, the bearer and JSON headers, the 60 s time-out, 2xx decoded and every other status,
// and every failure below HTTP, turned into the client's own error.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_json.h"
#include "harrowlin/protocol/bytes.h"
#include "harrowlin/sdk/account_endpoint.h"
#include "harrowlin/sdk/account_service_error.h"
#include "harrowlin/sdk/http_session.h"

namespace harrowlin::sdk::detail {

struct AccountRequest {
    std::string method;
    // Begins with "/"; inserted ids are part of it as given.
    std::string path;
    std::optional<std::string> bearer;
    std::optional<protocol::Bytes> jsonBody;
};

// The answer, or the failure the client turns into its error.
struct AccountResult {
    enum class Outcome { success, http, transport } outcome = Outcome::success;
    int status = 0;
    protocol::Bytes body;
    std::string text;
};

// The path resolved against the base URL by RFC 3986 (so the base URL's own path, query and
// fragment are replaced), or nothing when either is not a URL.
std::optional<std::string> resolveAccountURL(std::string_view baseURL, std::string_view path);

asio::awaitable<AccountResult> performAccountRequest(AccountEndpoint endpoint,
                                                     AccountRequest request);

// The 2xx body; any other result thrown as Error.
template <class Error>
protocol::Bytes successBody(AccountResult result) {
    switch (result.outcome) {
        case AccountResult::Outcome::http:
            throw Error::http(result.status, std::move(result.body));
        case AccountResult::Outcome::transport:
            throw Error::transport(std::move(result.text));
        case AccountResult::Outcome::success:
            break;
    }
    return std::move(result.body);
}

// The body read as T; a body that is not one is Error decoding. The body is read whatever its
// length, so an empty one fails.
template <class T, class Error>
T decodeBody(const protocol::Bytes& body, std::string_view root) {
    try {
        return decodeJSON<T>(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), root);
    } catch (const protocol::DecodingError& error) {
        throw Error::decoding(error.what());
    }
}

// The whole pattern for an operation that answers T.
template <class T, class Error>
asio::awaitable<T> requestRecord(AccountEndpoint endpoint, AccountRequest request,
                                 std::string_view root) {
    AccountResult result = co_await performAccountRequest(std::move(endpoint), std::move(request));
    co_return decodeBody<T, Error>(successBody<Error>(std::move(result)), root);
}

}  // namespace harrowlin::sdk::detail
