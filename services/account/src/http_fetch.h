#pragma once

// The service's own HTTP client, for the identity providers' endpoints: one request per
// connection, http or https (certificate and host name verified), bounded in time and size.
// Apart from the SDK's HttpSession on purpose: the service does not link the client SDK, and a
// sign-in's few requests run as coroutines on the service's own io_context with the Asio and
// Beast it serves with, needing neither libcurl nor a transfer thread; the SDK's session serves
// applications, with reused connections, HTTP/2 and a thread independent of their executors.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace harrowlin::account {

namespace asio = boost::asio;

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct FetchResponse {
    int status = 0;
    std::string body;
    // Seconds the answer may be kept, from Cache-Control max-age (0 without one, or no-store).
    std::int64_t maxAge = 0;
};

// The endpoint gave no HTTP answer in time (no connection, TLS failure, time-out, too large).
class FetchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Answers larger than this are refused: the providers' answers are small.
inline constexpr std::size_t kMaxFetchBytes = 1024 * 1024;

asio::awaitable<FetchResponse> fetch(asio::any_io_executor executor, asio::ssl::context& tls,
                                     FetchRequest request, std::chrono::milliseconds timeout);

// max-age of a Cache-Control value, 0 when absent or when no-store or no-cache forbid keeping.
std::int64_t cacheMaxAge(std::string_view cacheControl);

}  // namespace harrowlin::account
