#pragma once

// The relay server's state, shared by its acceptor and its links.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/relay/relay_server.h"
#include "relay_rooms.h"

namespace harrowlin::relay {

class Link;

// A piece of a control message or a whole media record, shared by every link it goes to.
using Message = std::shared_ptr<const std::string>;

// Everything runs on the io_context's one thread.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
    State(asio::io_context& io, RelayConfig config);

    // Ends the links that hold the relay up, once a second, until the server stops.
    asio::awaitable<void> sweep();

    asio::io_context& io;
    const RelayConfig config;
    std::optional<asio::ssl::context> tls;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    asio::steady_timer sweeper;
    Rooms<Link> rooms;
    bool stopped = false;
};

}  // namespace harrowlin::relay
