#include "account_request.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <stdexcept>

namespace harrowlin::sdk::detail {

AccountEndpoint::AccountEndpoint(std::string baseURL, std::shared_ptr<HttpSession> session,
                                 std::chrono::milliseconds timeout, std::string invalidURLText)
    : baseURL(std::move(baseURL)),
      session(std::move(session)),
      timeout(timeout),
      invalidURLText(std::move(invalidURLText)) {
    if (!this->session)
        throw std::invalid_argument("an account-service client needs an HTTP session");
}

std::optional<std::string> resolveAccountURL(std::string_view baseURL, std::string_view path) {
    auto base = boost::urls::parse_uri(baseURL);
    if (!base) return std::nullopt;
    auto reference = boost::urls::parse_relative_ref(path);
    if (!reference) return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*base, *reference, resolved)) return std::nullopt;
    return std::string(resolved.buffer());
}

asio::awaitable<AccountResult> performAccountRequest(AccountEndpoint endpoint,
                                                     AccountRequest request) {
    AccountResult result;
    std::optional<std::string> url = resolveAccountURL(endpoint.baseURL, request.path);
    if (!url) {
        result.outcome = AccountResult::Outcome::transport;
        result.text = endpoint.invalidURLText.empty() ? "invalid url: " + request.path
                                                      : endpoint.invalidURLText;
        co_return result;
    }

    HttpRequest http;
    http.method = std::move(request.method);
    http.url = std::move(*url);
    http.timeout = endpoint.timeout;
    if (request.bearer) http.headers.emplace_back("Authorization", "Bearer " + *request.bearer);
    if (request.jsonBody) {
        http.headers.emplace_back("Content-Type", "application/json");
        http.body = std::move(request.jsonBody);
    }

    try {
        HttpResponse response = co_await endpoint.session->send(std::move(http));
        if (response.status < 200 || response.status > 299) {
            result.outcome = AccountResult::Outcome::http;
        }
        result.status = response.status;
        result.body = std::move(response.body);
    } catch (const HttpSession::Error& error) {
        result.outcome = AccountResult::Outcome::transport;
        result.text = error.kind() == HttpSession::Error::Case::nonHttpResponse
                          ? std::string("non-HTTP response")
                          : std::string(error.what());
    }
    co_return result;
}

}  // namespace harrowlin::sdk::detail
