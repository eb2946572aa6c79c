/*
 * Serves HTTP/1.1 on each accepted connection, plain or TLS. startConnection has
 * server_connection::start set up the stream. serveStream then registers a StreamConnection in the
 * State's connection map, so that stop can close it, and runs its serve loop. The loop reads one
 * request under the limits, passes it to AccountApi::answer and writes the reply, repeating while
 * the client keeps the connection alive and the server runs. A request over a limit, or not HTTP
 * at all, gets one refusal and ends the loop; finish then shuts the connection down.
 */
#include "account_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "account_log.h"
#include "account_server_state.h"
#include "harrowlin/net/server_connection.h"

namespace harrowlin::account {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Completions come back as (error, value) tuples instead of thrown exceptions, so each read and
// write checks its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void logLine(const std::string& text) {
    accountLog().line(text);
}

// A reply with an empty body gets no Content-Type. prepare_payload then sets the length from
// whatever body there is.
http::response<http::string_body> responseFor(Reply reply, unsigned version, bool keepAlive) {
    http::response<http::string_body> response(reply.status, version);
    response.set(http::field::server, "harrowlin-account");
    for (auto& [field, value] : reply.headers) response.set(field, value);
    if (!reply.body.empty()) {
        response.set(http::field::content_type, "application/json");
        response.body() = std::move(reply.body);
    }
    response.keep_alive(keepAlive);
    response.prepare_payload();
    return response;
}

template <class Stream>
class StreamConnection : public HttpConnection,
                         public std::enable_shared_from_this<StreamConnection<Stream>> {
  public:
    StreamConnection(Stream stream, std::string address)
        : stream_(std::move(stream)), address_(std::move(address)) {}

    // Posted to the stream's executor so the socket is shut and closed there. The captured
    // shared_ptr keeps the connection alive until the handler runs.
    void close() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->stream_)
                .socket()
                .shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->stream_).close();
        });
    }

    static asio::awaitable<void> serve(std::shared_ptr<StreamConnection> self,
                                       std::shared_ptr<AccountServer::State> server) {
        const auto& limits = server->config.limits;
        beast::flat_buffer buffer;
        while (!server->stopped) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
            parser.body_limit(limits.maxBodyBytes);
            const auto ec = co_await self->readRequest(buffer, parser, limits);
            // Refusals for an oversized or malformed request are answered as HTTP/1.1 (11) with
            // keep-alive off, and they end the loop.
            if (ec == http::error::body_limit) {
                co_await self->send(failure(http::status::payload_too_large,
                                            "the body is larger than " +
                                                std::to_string(limits.maxBodyBytes) + " bytes"),
                                    11, false);
                break;
            }
            if (ec == http::error::header_limit) {
                co_await self->send(failure(http::status::request_header_fields_too_large,
                                            "the request's header is too large"),
                                    11, false);
                break;
            }
            // Any other error in the HTTP parser's category counts as malformed input.
            // end_of_stream and partial_message mean the client went away, so they fall through to
            // the plain break.
            if (ec && ec.category() == http::make_error_code(http::error::bad_version).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                co_await self->send(failure(http::status::bad_request, "this is not HTTP/1.1"), 11,
                                    false);
                break;
            }
            if (ec) break;  // gone, timed out or stopped
            const Request& request = parser.get();
            // The coroutine is made outside the try, but its body runs only when awaited, so
            // whatever it throws is caught here and answered 500.
            auto answering = server->api.answer(request, self->address_);
            Reply reply;
            try {
                reply = co_await std::move(answering);
            } catch (const std::exception& error) {
                logLine(std::string("request failed: ") + error.what());
                reply = failure(http::status::internal_server_error, "internal error");
            }
            // Once the server is stopping, the reply announces the close and the loop ends after
            // it.
            const bool keepAlive = request.keep_alive() && !server->stopped;
            const bool head = request.method() == http::verb::head;
            if (!co_await self->send(std::move(reply), request.version(), keepAlive, head) ||
                !keepAlive)
                break;
        }
        co_await self->finish();
    }

  private:
    // Reads one request: its first bytes within the idle time-out, the whole of it within the
    // request time-out. A connection that sends nothing is closed sooner than one in the middle
    // of a request. A request that came whole with its first bytes (the usual case) is parsed
    // in place, without another turn through the executor.
    asio::awaitable<boost::system::error_code> readRequest(
        beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
        const AccountLimits& limits) {
        auto& socket = beast::get_lowest_layer(stream_);
        // Bytes left over from a previous request (a pipelined one) skip this first read and its
        // idle time-out.
        if (buffer.size() == 0) {
            socket.expires_after(limits.idleTimeout);
            auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(kFirstRead), kTuple);
            if (ec) co_return ec;
            buffer.commit(n);
        }
        boost::system::error_code ec;
        // Feeds the parser whatever is buffered. need_more is not an error but a sign to read on,
        // and a put that uses no bytes stops the loop rather than spinning.
        while (!parser.is_done() && buffer.size() > 0) {
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) co_return ec;
            if (used == 0) break;
        }
        if (parser.is_done()) co_return ec;
        // The rest of the request must come within requestTimeout, counted from here.
        socket.expires_after(limits.requestTimeout);
        auto [readError, n] = co_await http::async_read(stream_, buffer, parser, kTuple);
        co_return readError;
    }

    static constexpr std::size_t kFirstRead = 4096;

    // The answer to a HEAD request is its header alone, which says how long the body would be.
    asio::awaitable<bool> send(Reply reply, unsigned version, bool keepAlive, bool head = false) {
        auto response = responseFor(std::move(reply), version, keepAlive);
        // Every write gets 30 seconds, whatever the request limits are.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        if (head) {
            http::response_serializer<http::string_body> serializer(response);
            auto [ec, n] = co_await http::async_write_header(stream_, serializer, kTuple);
            co_return !ec;
        }
        auto [ec, n] = co_await http::async_write(stream_, response, kTuple);
        co_return !ec;
    }

    asio::awaitable<void> finish() {
        // Only a TLS stream has a shutdown to send, and it gets 3 seconds. Its error is ignored,
        // and the socket is closed either way.
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(3));
            co_await stream_.async_shutdown(kTuple);
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    Stream stream_;
    std::string address_;
};

template <class Stream>
asio::awaitable<void> serveStream(std::shared_ptr<AccountServer::State> server, Stream stream,
                                  std::string address) {
    auto connection =
        std::make_shared<StreamConnection<Stream>>(std::move(stream), std::move(address));
    // The raw pointer is the map key, so the entry can be erased after serve returns; the map
    // itself holds only a weak_ptr.
    HttpConnection* key = connection.get();
    {
        std::lock_guard lock(server->connectionsMutex);
        server->connections.emplace(key, connection);
    }
    // Checked after registering: a stop that ran just before the emplace missed this connection,
    // so it is closed here instead.
    if (server->stopped) connection->close();
    auto serving = StreamConnection<Stream>::serve(connection, server);
    co_await std::move(serving);
    std::lock_guard lock(server->connectionsMutex);
    server->connections.erase(key);
}

}  // namespace

// The admission slot is a parameter, so it lives in this coroutine's frame until the connection
// ends.
asio::awaitable<void> startConnection(
    std::shared_ptr<AccountServer::State> server, tcp::socket socket,
    [[maybe_unused]] std::unique_ptr<program::ConnectionCount::Slot> slot) {
    auto starting = server_connection::start(
        std::move(socket), server->tls ? &*server->tls : nullptr, server->config.limits.idleTimeout,
        [server](auto stream, const std::string& address) {
            return serveStream(server, std::move(stream), address);
        },
        // A client that cannot finish the handshake is simply gone.
        [](const std::string&, const boost::system::error_code&) {});
    co_await std::move(starting);
}

}  // namespace harrowlin::account
