#include "harrowlin/sdk/relay_token_client.h"

#include <stdexcept>

#include "account_request.h"

namespace harrowlin::sdk {

RelayTokenClient::RelayTokenClient(std::string baseURL, std::string accessToken,
                                   std::shared_ptr<HttpSession> session,
                                   std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)),
      accessToken_(std::move(accessToken)),
      session_(std::move(session)),
      timeout_(timeout) {
    if (!session_) throw std::invalid_argument("RelayTokenClient needs an HTTP session");
}

asio::awaitable<RelayTokenResponse> RelayTokenClient::issueToken(std::string fingerprint) const {
    detail::AccountRequest request{"POST", "/relay/token", accessToken_,
                                   detail::stringObject({{"fingerprint", fingerprint}})};
    detail::AccountEndpoint endpoint{baseURL_, session_, timeout_, "invalid url"};
    co_return co_await detail::requestRecord<RelayTokenResponse, RelayTokenError>(
        std::move(endpoint), std::move(request), "RelayTokenResponse");
}

}  // namespace harrowlin::sdk
