#pragma once

// What the control and the media server share about listening: opening a listener on a bind
// host, the host list of their log lines, the accept failures to ride out, naming a peer, and
// ending a socket's traffic from another thread.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harrowlin/core/async.h"

namespace harrowlin::agent::tcp_listening {

// A listening socket on host:port, on a strand of its own: an empty host is every interface
// (IPv6 with IPv4 mapped in, or IPv4 alone where the system has no IPv6). Throws
// std::system_error "<server>: bind 127.0.0.1:47800: ..." naming the call and the address.
std::shared_ptr<asio::ip::tcp::acceptor> open(const asio::any_io_executor& executor,
                                              const std::string& host, std::uint16_t port,
                                              std::string_view server);

// The bind hosts as the servers log them: joined with ",", or "*" for none.
std::string joinHosts(const std::vector<std::string>& hosts);

// Accept failures that pass (out of descriptors or memory, a connection aborted before it was
// taken): accepting goes on after a pause. Any other failure ends the listener.
bool isTransientAcceptError(const boost::system::error_code& ec);

// The peer's address as text ("192.0.2.7", an IPv4 address mapped into IPv6 shown as IPv4), or
// "unknown" when the socket has no peer (any more).
std::string peerAddress(const asio::ip::tcp::socket& socket);

// The peer's address and port for log lines: "192.0.2.7:5678" or "[2001:db8::7]:5678".
std::string describePeer(const asio::ip::tcp::socket& socket);

// Ends a socket's traffic from any thread: pending and later operations on it fail, and a
// listening socket refuses new connections at once. The descriptor stays open until its owner
// is destroyed, so it cannot be reused while the caller holds that owner.
void shutdownSocket(int fd);

}  // namespace harrowlin::agent::tcp_listening
