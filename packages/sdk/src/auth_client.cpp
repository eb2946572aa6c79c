/*
 * Sends three account requests (login with a provider token, token refresh, and fetching the
 * current user) through detail::requestRecord. Each reply is decoded into the named record type,
 * with AuthClientError as the error type. Login and refresh send a string-only JSON body and no
 * access token, while me sends the access token and no body.
 */
#include "harrowlin/sdk/auth_client.h"

#include "account_request.h"

namespace harrowlin::sdk {

AuthClient::AuthClient(std::string baseURL, std::shared_ptr<HttpSession> session,
                       std::chrono::milliseconds timeout)
    : endpoint_(std::move(baseURL), std::move(session), timeout) {}

asio::awaitable<AuthTokens> AuthClient::login(std::string provider, std::string token) const {
    detail::AccountRequest request{
        "POST", "/auth/login", std::nullopt,
        detail::stringObject({{"provider", provider}, {"token", token}})};
    // A copy is moved into requestRecord, so the stored endpoint_ stays intact for later calls on
    // this const client.
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<AuthTokens, AuthClientError>(
        std::move(endpoint), std::move(request), "AuthTokens");
}

asio::awaitable<AuthTokens> AuthClient::refresh(std::string refreshToken) const {
    detail::AccountRequest request{"POST", "/auth/refresh", std::nullopt,
                                   detail::stringObject({{"refreshToken", refreshToken}})};
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<AuthTokens, AuthClientError>(
        std::move(endpoint), std::move(request), "AuthTokens");
}

asio::awaitable<AuthUser> AuthClient::me(std::string accessToken) const {
    // Unlike login and refresh, this request carries the access token in the third field and has
    // no body.
    detail::AccountRequest request{"GET", "/auth/me", std::move(accessToken), std::nullopt};
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<AuthUser, AuthClientError>(
        std::move(endpoint), std::move(request), "AuthUser");
}

}  // namespace harrowlin::sdk
