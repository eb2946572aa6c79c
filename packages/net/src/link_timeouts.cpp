/*
 * Turns a handshake bound and an idle bound into Beast WebSocket time-outs.
 */
#include "harrowlin/net/link_timeouts.h"

namespace harrowlin::net {

namespace websocket = boost::beast::websocket;

websocket::stream_base::timeout linkTimeouts(std::chrono::milliseconds handshake,
                                             std::chrono::milliseconds idle, bool keepAlive) {
    // A zero or negative idle bound turns keep-alive off: no idle time-out and no pings.
    keepAlive = keepAlive && idle > std::chrono::milliseconds::zero();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = handshake;
    timeout.idle_timeout = keepAlive ? idle : websocket::stream_base::none();
    timeout.keep_alive_pings = keepAlive;
    return timeout;
}

}  // namespace harrowlin::net
