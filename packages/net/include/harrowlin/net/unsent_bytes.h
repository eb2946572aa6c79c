#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace harrowlin::net {

// What the system still holds of a TCP socket's output, not yet acknowledged by the peer; 0 when
// unknown (closed socket). A peer that takes what it is sent makes it shrink, whether or not it
// answers anything.
std::size_t unsentBytes(boost::asio::ip::tcp::socket& socket);

}  // namespace harrowlin::net
