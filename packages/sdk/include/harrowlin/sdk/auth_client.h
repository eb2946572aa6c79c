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

// Signs a user in to the account service with an identity provider's credential, renews tokens
// and reads the signed-in user. Requests go to the operation's path at the base URL's scheme,
// host and port (a path of the base URL's own is replaced); nothing is retried or refreshed on its
// own, so an expired token comes back as AuthClientError http 401.
//
// Every operation throws AuthClientError, runs on the awaiting coroutine's executor and may run
// concurrently with others; the client must outlive the operations it started.
class AuthClient {
  public:
    // `timeout` bounds each request; the service is given 60 s, tests shorten it.
    AuthClient(std::string baseURL, std::shared_ptr<HttpSession> session,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // POST /auth/login {"provider", "token"}: "github" with the authorization code, or "google"
    // with the identity token.
    asio::awaitable<AuthTokens> login(std::string provider, std::string token) const;
    // POST /auth/refresh {"refreshToken"}.
    asio::awaitable<AuthTokens> refresh(std::string refreshToken) const;
    // GET /auth/me with the access token as bearer.
    asio::awaitable<AuthUser> me(std::string accessToken) const;

  private:
    detail::AccountEndpoint endpoint_;
};

}  // namespace harrowlin::sdk
