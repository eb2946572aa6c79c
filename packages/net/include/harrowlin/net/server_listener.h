#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The listening side of the project's servers (the relay, the account service): where they
// listen and how they accept.
namespace harrowlin::server_listener {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A socket listening on host (a numeric address) and port (0: the system chooses), on the
// executor. Throws std::system_error naming the service: "<service> listen address \"<host>\""
// for a host that is no address, "<service> cannot listen on <host>:<port>" otherwise.
tcp::acceptor open(const asio::any_io_executor& executor, const std::string& host,
                   std::uint16_t port, std::string_view service);

// The executor an accepted connection's socket runs on.
using SocketExecutor = std::function<asio::any_io_executor()>;
// Takes an accepted connection.
using Accepted = std::function<void(tcp::socket)>;

// Accepts until the acceptor is closed or `stopped` says so, each connection on an executor that
// `executorFor` gives, handed to `accepted`; one accepted after the stop is closed. A failed
// accept (descriptors or memory run out) pauses a moment instead of spinning. The acceptor must
// outlive the loop: `stopped` usually holds what owns it.
asio::awaitable<void> acceptConnections(tcp::acceptor& acceptor, std::function<bool()> stopped,
                                        SocketExecutor executorFor, Accepted accepted);

}  // namespace harrowlin::server_listener
