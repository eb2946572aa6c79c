#include "harrowlin/sdk/auth_client.h"

#include <stdexcept>

#include "account_request.h"

namespace harrowlin::sdk {

AuthClient::AuthClient(std::string baseURL, std::shared_ptr<HttpSession> session,
                       std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), session_(std::move(session)), timeout_(timeout) {
    if (!session_) throw std::invalid_argument("AuthClient needs an HTTP session");
}

asio::awaitable<AuthTokens> AuthClient::login(std::string provider, std::string token) const {
    detail::AccountRequest request{"POST", "/auth/login", std::nullopt,
                                   detail::stringObject({{"provider", provider}, {"token", token}})};
    detail::AccountEndpoint endpoint{baseURL_, session_, timeout_, {}};
    co_return co_await detail::requestRecord<AuthTokens, AuthClientError>(
        std::move(endpoint), std::move(request), "AuthTokens");
}

asio::awaitable<AuthTokens> AuthClient::refresh(std::string refreshToken) const {
    detail::AccountRequest request{"POST", "/auth/refresh", std::nullopt,
                                   detail::stringObject({{"refreshToken", refreshToken}})};
    detail::AccountEndpoint endpoint{baseURL_, session_, timeout_, {}};
    co_return co_await detail::requestRecord<AuthTokens, AuthClientError>(
        std::move(endpoint), std::move(request), "AuthTokens");
}

asio::awaitable<AuthUser> AuthClient::me(std::string accessToken) const {
    detail::AccountRequest request{"GET", "/auth/me", std::move(accessToken), std::nullopt};
    detail::AccountEndpoint endpoint{baseURL_, session_, timeout_, {}};
    co_return co_await detail::requestRecord<AuthUser, AuthClientError>(
        std::move(endpoint), std::move(request), "AuthUser");
}

}  // namespace harrowlin::sdk
