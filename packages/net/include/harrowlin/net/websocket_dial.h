#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "harrowlin/net/websocket_endpoint.h"
#include "harrowlin/net/websocket_stream.h"

namespace harrowlin::net {

// How a client dials a WebSocket.
struct DialOptions {
    // The bound of the whole dial (resolve, connect, TLS, upgrade), and afterwards of the
    // link's closing handshake.
    std::chrono::milliseconds timeout;
    // The link's keep-alive once open (linkTimeouts).
    std::chrono::milliseconds idleTimeout;
    // Reads larger than this end the link.
    std::size_t maxMessageBytes;
    // The client TLS context of a wss endpoint; its server is verified and its name checked
    // whatever the context says.
    std::shared_ptr<boost::asio::ssl::context> tls;
};

// The step at which a dial failed.
enum class DialStep { resolve, connect, tlsName, tlsHandshake, upgrade };

// Why a dial failed, for each caller to say in its own words. code is beast::error::timeout when
// the dial's bound ran out, asio::error::operation_aborted when it was cancelled,
// websocket::error::upgrade_declined when the server refused the upgrade with an HTTP status.
class DialError : public std::runtime_error {
  public:
    DialError(DialStep step, boost::system::error_code code, std::string detail, int status);

    DialStep step() const { return step_; }
    const boost::system::error_code& code() const { return code_; }
    // A failed TLS handshake: client_tls::handshakeFailure's text. A refused upgrade: the
    // server's reason (its answer's first line, else the status's reason phrase).
    const std::string& detail() const { return detail_; }
    // The HTTP status of a refused upgrade; 0 otherwise.
    int status() const { return status_; }

  private:
    DialStep step_;
    boost::system::error_code code_;
    std::string detail_;
    int status_;
};

// Opens a WebSocket to endpoint, on executor (the link's strand, which also runs what cancels
// the dial): resolves the host, connects, over wss verifies the server and shakes hands, and
// upgrades with the endpoint's target and Host field. The stream comes back open, with the
// link's time-outs and read limit set. Throws DialError; a cancelled dial ends at once with
// operation_aborted, nothing left open.
boost::asio::awaitable<WebSocket> dial(boost::asio::any_io_executor executor,
                                       WebSocketEndpoint endpoint, DialOptions options);

}  // namespace harrowlin::net
