#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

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

}  // namespace harrowlin::net
