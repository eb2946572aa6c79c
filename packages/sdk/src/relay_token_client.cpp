/*
 * Asks the account service for a relay token. issueToken POSTs the fingerprint as a JSON object to
 * "/relay/token" with the stored access token, and requestRecord decodes the answer as
 * RelayTokenResponse or RelayTokenError.
 */
#include "harrowlin/sdk/relay_token_client.h"

#include "account_request.h"

namespace harrowlin::sdk {

RelayTokenClient::RelayTokenClient(std::string baseURL, std::string accessToken,
                                   std::shared_ptr<HttpSession> session,
                                   std::chrono::milliseconds timeout)
    : endpoint_(std::move(baseURL), std::move(session), timeout, "invalid url"),
      accessToken_(std::move(accessToken)) {}

asio::awaitable<RelayTokenResponse> RelayTokenClient::issueToken(std::string fingerprint) const {
    detail::AccountRequest request{"POST", "/relay/token", accessToken_,
                                   detail::stringObject({{"fingerprint", fingerprint}})};
    // A copy, so each call passes its own endpoint while the method stays const.
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<RelayTokenResponse, RelayTokenError>(
        std::move(endpoint), std::move(request), "RelayTokenResponse");
}

}  // namespace harrowlin::sdk
