#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "harrowlin/sdk/account_endpoint.h"
#include "harrowlin/sdk/account_records.h"
#include "harrowlin/sdk/account_service_error.h"
#include "harrowlin/sdk/http_session.h"

namespace harrowlin::sdk {

// Asks the account service for a short-lived token that admits to one device's relay room. The
// token is handed to the caller, who asks again once expiresInSeconds have passed; nothing is
// kept here.
//
// issueToken throws RelayTokenError, runs on the awaiting coroutine's executor and may run
// concurrently with others; the client must outlive the operations it started.
class RelayTokenClient {
  public:
    // `timeout` bounds each request; the service is given 60 s, tests shorten it.
    RelayTokenClient(std::string baseURL, std::string accessToken,
                     std::shared_ptr<HttpSession> session,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // POST /relay/token {"fingerprint"}, the fingerprint sent as given.
    asio::awaitable<RelayTokenResponse> issueToken(std::string fingerprint) const;

  private:
    detail::AccountEndpoint endpoint_;
    std::string accessToken_;
};

}  // namespace harrowlin::sdk
