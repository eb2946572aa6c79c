#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::sdk {

namespace asio = boost::asio;

// One HTTP request as the account-service and OAuth clients make it. Only the headers listed are
// sent (besides Host and Content-Length): no Accept, Expect or default Content-Type is added.
// Not an aggregate, so that it is safe to build inside a co_await expression (runOn in
// harrowlin/core/async.h says why); set the fields after construction.
struct HttpRequest {
    HttpRequest() = default;

    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent when present, also when empty.
    std::optional<protocol::Bytes> body;
    // The whole exchange, from connecting to the last byte of the answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct HttpResponse {
    int status = 0;
    protocol::Bytes body;
};

// The HTTP client the account-service and OAuth clients share: libcurl (HTTP/1.1, and HTTP/2
// where TLS negotiates it), certificates and host names verified, redirects never followed,
// http and https only. All transfers run on one thread of the session's own, so a request never
// blocks the executor of the coroutine that awaits it; that coroutine is resumed on its own
// executor. Connections are kept and reused between requests.
//
// Thread-safe: `send` may be called from any thread and any number of coroutines at once.
// Destroying the session fails the transfers still running with `Error` "cancelled".
class HttpSession {
  public:
    // A request that produced no HTTP answer. `nonHttpResponse` is a peer that answered with
    // something other than HTTP; everything else (no connection, TLS failure, time-out,
    // cancellation, an answer larger than the limit) is `transport`, with libcurl's description.
    class Error : public std::runtime_error {
      public:
        enum class Case { transport, nonHttpResponse };
        Error(Case kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Case kind() const noexcept { return kind_; }

      private:
        Case kind_;
    };

    // Answers bodies larger than this fail as transport errors: the records exchanged here are
    // small, and a broken or hostile server must not grow the process without bound.
    static constexpr std::size_t defaultMaxResponseBytes = 16 * 1024 * 1024;

    explicit HttpSession(std::size_t maxResponseBytes = defaultMaxResponseBytes);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends the request and returns the final answer whatever its status (1xx that libcurl
    // handles itself aside). Throws Error. Cancelling the awaiting operation (per-operation
    // cancellation) aborts the transfer with Error "cancelled". The session must exist when the
    // returned awaitable is first awaited; afterwards it may go at any time.
    asio::awaitable<HttpResponse> send(HttpRequest request);

  private:
    class Engine;
    std::shared_ptr<Engine> engine_;
};

}  // namespace harrowlin::sdk
