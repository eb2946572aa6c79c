#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <variant>

#include "harrowlin/net/unsent_bytes.h"

namespace harrowlin::net {

// The two WebSocket streams of the project's links: over TCP, and over TLS over TCP.
using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Ends a stream's connection at once, without any closing handshake, whatever runs on it: what
// waits on it completes with an error.
template <class Stream>
void dropConnection(Stream& stream) {
    auto& socket = boost::beast::get_lowest_layer(stream).socket();
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// One link's WebSocket, plain or TLS, with the TLS context a client's stream refers to. What
// works the same on both kinds goes through visit(); the stream is used on its link's strand.
class WebSocket {
  public:
    // A client's stream before it connects: TLS over tls when given, plain otherwise.
    WebSocket(const boost::asio::any_io_executor& executor,
              std::shared_ptr<boost::asio::ssl::context> tls)
        : tls_(std::move(tls)), stream_(makeStream(executor, tls_)) {}
    // A server's stream, accepted and upgraded; its TLS context is the server's.
    WebSocket(PlainWebSocket stream) : stream_(std::move(stream)) {}
    WebSocket(TlsWebSocket stream) : stream_(std::move(stream)) {}

    // Runs f on the stream, whichever kind it is.
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(std::forward<F>(f), stream_);
    }

    bool secure() const { return std::holds_alternative<TlsWebSocket>(stream_); }

    // The TLS layer; only for a secure() stream.
    boost::beast::ssl_stream<boost::beast::tcp_stream>& tls() {
        return std::get<TlsWebSocket>(stream_).next_layer();
    }

    boost::beast::tcp_stream& lowest() {
        return visit([](auto& stream) -> boost::beast::tcp_stream& {
            return boost::beast::get_lowest_layer(stream);
        });
    }

    // What the system still holds of the stream's output, unacknowledged; 0 when unknown.
    std::size_t unsentBytes() { return net::unsentBytes(lowest().socket()); }

    // Ends the connection at once (dropConnection).
    void drop() { dropConnection(lowest()); }

  private:
    using Stream = std::variant<PlainWebSocket, TlsWebSocket>;

    static Stream makeStream(const boost::asio::any_io_executor& executor,
                             const std::shared_ptr<boost::asio::ssl::context>& tls) {
        if (tls) return Stream(std::in_place_type<TlsWebSocket>, executor, *tls);
        return Stream(std::in_place_type<PlainWebSocket>, executor);
    }

    std::shared_ptr<boost::asio::ssl::context> tls_;  // before stream_, which refers to it
    Stream stream_;
};

}  // namespace harrowlin::net
