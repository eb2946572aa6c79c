#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "harrowlin/net/server_listener.h"

// How a connection that one of the project's servers (the relay, the account service) accepted
// starts, plain or TLS, before the server's own protocol takes it.
namespace harrowlin::server_connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Starts an accepted connection: without Nagle's delay and, with a TLS context, through the
// server side of the handshake within `timeout`. `serve(stream, address)` then gets the
// beast::tcp_stream or the beast::ssl_stream over it, its expiry still set to the time-out, and
// returns the awaitable that serves it; a failed handshake goes to `failed(address, error)`
// instead and ends the connection.
template <class Serve, class Failed>
asio::awaitable<void> start(tcp::socket socket, asio::ssl::context* tls,
                            std::chrono::steady_clock::duration timeout, Serve serve,
                            Failed failed) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const std::string address = server_listener::peerAddress(socket);
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(timeout);
    if (!tls) {
        auto serving = serve(std::move(stream), address);
        co_await std::move(serving);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> secured(std::move(stream), *tls);
    auto [ec] = co_await secured.async_handshake(asio::ssl::stream_base::server,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
        failed(address, ec);
        co_return;
    }
    auto serving = serve(std::move(secured), address);
    co_await std::move(serving);
}

}  // namespace harrowlin::server_connection
