#pragma once

// The HTTP/1.1 side of one client connection: TLS when the service has it, reading requests
// within the size limits and time-outs, handing each to the API and writing its answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "harrowlin/account/account_server.h"
#include "harrowlin/program/connection_count.h"

namespace harrowlin::account {

// Starts an accepted connection (TLS, when the service has it) and serves its requests; the
// connection counts against the limits until it ends. The TLS handshake is the client's first
// word: it has the time a silent connection has.
asio::awaitable<void> startConnection(std::shared_ptr<AccountServer::State> server,
                                      asio::ip::tcp::socket socket,
                                      std::unique_ptr<program::ConnectionCount::Slot> slot);

}  // namespace harrowlin::account
