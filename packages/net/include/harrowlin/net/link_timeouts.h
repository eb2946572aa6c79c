#pragma once

#include <boost/beast/websocket/stream_base.hpp>
#include <chrono>

namespace harrowlin::net {

// The time-outs of a WebSocket link: the opening and closing handshakes are bounded by handshake;
// with keepAlive a link silent for half of idle is pinged and one silent for all of it ends.
// Without keepAlive, or with a zero idle, a link is neither pinged nor timed out for being quiet:
// for a reader that pauses, which would not see the answers to its pings.
boost::beast::websocket::stream_base::timeout linkTimeouts(std::chrono::milliseconds handshake,
                                                           std::chrono::milliseconds idle,
                                                           bool keepAlive);

}  // namespace harrowlin::net
