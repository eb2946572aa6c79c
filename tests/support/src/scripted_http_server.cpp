/*
 * Runs an HTTP/1 server on a loopback port for tests. Each request is recorded and then answered
 * by the first matching scripted reply, passed to an upstream port when one is set and nothing
 * matches, or otherwise given a 404. Server does the work on one io_context and its own thread:
 * accept spawns a serve coroutine per connection, serve asks take for a script, and passOn
 * forwards the rest. script and requests run on the test's threads and share requests_ and
 * scripts_ with the coroutines under mutex_.
 */
#include "harrowlin/testing/scripted_http_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace harrowlin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each awaited operation yields its error in a tuple instead of throwing, so a failure ends only
// its own coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bodies of requests and of upstream answers: more than any test sends.
constexpr std::uint64_t kBodyLimit = 1 << 20;
// How long a connection may be silent, and an upstream exchange may take.
constexpr std::chrono::seconds kTimeout(60);

}  // namespace

// Compares names ignoring case and returns the first match, or nullopt when there is none.
std::optional<std::string> ScriptedHttpServer::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (boost::urls::grammar::ci_is_equal(key, name)) return value;
    return std::nullopt;
}

class ScriptedHttpServer::Server {
  public:
    explicit Server(std::optional<std::uint16_t> upstreamPort) : upstreamPort_(upstreamPort) {
        acceptor_.open(tcp::v4());
        // Binding to port 0 on loopback lets the system pick a free port, which is then read back
        // from the acceptor.
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The accept loop is queued before the thread runs the context, so the context already has
        // work and run() does not return at once.
        asio::co_spawn(context_, accept(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }

    ~Server() {
        // Connections, waits that never answer and the acceptor all end with the context.
        context_.stop();
        // The thread is joined before the members are destroyed, because the coroutines use them.
        thread_.join();
    }

    std::uint16_t port() const { return port_; }

    void script(ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        // Scripts are kept in the order given, and take uses each one at most once.
        scripts_.push_back(std::move(reply));
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    using Response = http::response<http::string_body>;

    asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(kTuple);
            if (error) co_return;
            asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
        }
    }

    // Serves one connection, one request after another, for as long as the client keeps it alive.
    // The buffer lives across requests because it may already hold the start of the next one,
    // while a new parser is made for each request.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            // The 60-second limit is set again for each read, so it bounds the silence before each
            // request.
            stream.expires_after(kTimeout);
            auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (readError) co_return;
            http::request<http::string_body> request = parser.release();
            // Every request is recorded here, scripted or not, before any answer is chosen.
            const std::optional<ScriptedReply> scripted = take(request);

            if (scripted && scripted->neverAnswer) {
                stream.expires_never();
                // A timer set to the latest time point never fires, so the connection stays open
                // without an answer until the context stops.
                asio::steady_timer forever(context_, asio::steady_timer::time_point::max());
                co_await forever.async_wait(kTuple);
                co_return;
            }
            if (scripted && scripted->raw) {
                co_await asio::async_write(stream, asio::buffer(*scripted->raw), kTuple);
                beast::error_code ignored;
                // The raw bytes go out unchanged, then both directions are shut down, so the
                // client receives exactly those bytes followed by the end of the stream.
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }

            Response response;
            if (scripted) {
                response.result(static_cast<unsigned>(scripted->status));
                response.body() = scripted->body;
                // Content-Type is set only for a non-empty body; the script's own headers are
                // applied afterwards, so they can replace it.
                if (!scripted->body.empty())
                    response.set(http::field::content_type, scripted->contentType);
                for (const auto& [name, value] : scripted->headers) response.set(name, value);
            } else if (upstreamPort_) {
                response = co_await passOn(request);
            } else {
                response.result(http::status::not_found);
                response.body() = R"({"error":"nothing scripted"})";
                response.set(http::field::content_type, "application/json");
            }
            // Version and keep-alive follow the request, upstream answers included, and
            // prepare_payload sets the body length.
            response.version(request.version());
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            stream.expires_after(kTimeout);
            auto [writeError, written] = co_await http::async_write(stream, response, kTuple);
            // Ends the connection after a failed write, or when keep-alive is off.
            if (writeError || !response.keep_alive()) co_return;
        }
    }

    // Records the request, and takes the first script that answers it, if any.
    std::optional<ScriptedReply> take(const http::request<http::string_body>& request) {
        Request recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        // The path leaves out the query, so "/a?b=1" gives "/a".
        recorded.path = recorded.target.substr(0, recorded.target.find('?'));
        for (const auto& field : request)
            recorded.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        recorded.body = request.body();

        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        // An empty method or path in a script matches anything; the earliest matching script wins.
        auto found = std::find_if(scripts_.begin(), scripts_.end(), [&](const auto& s) {
            return (s.method.empty() || s.method == recorded.method) &&
                   (s.path.empty() || s.path == recorded.path);
        });
        if (found == scripts_.end()) return std::nullopt;
        // The script is moved out and erased, so it answers only one request.
        std::optional<ScriptedReply> scripted = std::move(*found);
        scripts_.erase(found);
        return scripted;
    }

    // The upstream server's answer to the request, sent as received on a connection of its own;
    // a 502 when it gives none.
    asio::awaitable<Response> passOn(const http::request<http::string_body>& request) {
        // Each request gets a new connection to the upstream's loopback port; the single timeout
        // covers connecting, writing and reading together.
        beast::tcp_stream upstream(context_);
        upstream.expires_after(kTimeout);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [connectError] = co_await upstream.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), *upstreamPort_), kTuple);
        if (!connectError) {
            auto [writeError, written] = co_await http::async_write(upstream, request, kTuple);
            if (!writeError) {
                auto [readError, read] =
                    co_await http::async_read(upstream, buffer, parser, kTuple);
                if (!readError) co_return parser.release();
            }
        }
        // Any failure along the way gives a 502 with an empty body.
        Response failed;
        failed.result(http::status::bad_gateway);
        co_return failed;
    }

    const std::optional<std::uint16_t> upstreamPort_;
    // Declared before acceptor_, which is constructed on it.
    asio::io_context context_;
    tcp::acceptor acceptor_{context_};
    std::uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::deque<ScriptedReply> scripts_;
};

// The public class forwards every call to Server.
ScriptedHttpServer::ScriptedHttpServer(std::optional<std::uint16_t> upstreamPort)
    : server_(std::make_unique<Server>(upstreamPort)) {}

ScriptedHttpServer::~ScriptedHttpServer() = default;

std::string ScriptedHttpServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(server_->port());
}

std::uint16_t ScriptedHttpServer::port() const {
    return server_->port();
}

void ScriptedHttpServer::script(ScriptedReply reply) {
    server_->script(std::move(reply));
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
    return server_->requests();
}

}  // namespace harrowlin::testing
