#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "harrowlin/sdk/http_session.h"

namespace harrowlin::sdk::detail {

// Where an account-service client sends its requests, and how long each may take.
struct AccountEndpoint {
    // Throws std::invalid_argument without a session.
    AccountEndpoint(std::string baseURL, std::shared_ptr<HttpSession> session,
                    std::chrono::milliseconds timeout, std::string invalidURLText = {});

    std::string baseURL;
    std::shared_ptr<HttpSession> session;
    std::chrono::milliseconds timeout;
    // The transport text when no URL can be formed; empty gives "invalid url: <path>".
    std::string invalidURLText;
};

}  // namespace harrowlin::sdk::detail
