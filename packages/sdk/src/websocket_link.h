#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/sdk/message_channel.h"

namespace harrowlin::sdk::detail {

namespace asio = boost::asio;

// One websocket link to a relay (ws:// or wss://, certificates and host name verified as options
// say), carrying binary messages. open() starts the handshake and returns at once; opened(), read()
// and write() wait for it and throw its failure: SDKError::relayRefused when the relay answered
// the upgrade with an HTTP status, else SDKError::connectionFailed(<text>). Once open, the link
// pings a relay that has sent nothing for half of options.idleTimeout and fails when it stays
// silent for all of it; a link failed for a message over the limit ends within half of it, also
// when the relay does not answer the close. Every operation runs on the link's strand.
class WebSocketLink {
  public:
    // Never throws: a URL that is not ws:// or wss://, or a CA file that does not load, fails the
    // first operation.
    static std::shared_ptr<WebSocketLink> open(const asio::any_io_executor& executor,
                                               const std::string& url,
                                               const RelayOptions& options = {});
    virtual ~WebSocketLink() = default;

    // Returns once the handshake is done; throws how it failed (nothing stays open then).
    virtual asio::awaitable<void> opened() = 0;
    // As opened(), running forget() before a failure is thrown: for an owner that holds the link
    // from the start (so that closing the owner abandons the handshake) and lets go of it then.
    asio::awaitable<void> openedOrForgotten(std::function<void()> forget);
    // The next binary message; text messages are skipped. Throws SDKError::disconnected when the
    // link fails or closes (the link ends at once then). One read at a time; a cancelled read
    // ends the link.
    virtual asio::awaitable<protocol::Bytes> read() = 0;
    // Sends one binary message, after the writes before it. Throws SDKError::connectionFailed.
    // A cancelled write stops waiting; the message still goes out whole or the link fails.
    virtual asio::awaitable<void> write(protocol::Bytes message) = 0;
    // Closes with code 1001 (going away) once a write in progress is done, or without a close
    // frame when it is not done within 5 s; abandons a handshake. Writes still waiting their turn
    // fail. Any thread, idempotent.
    virtual void close() = 0;
};

}  // namespace harrowlin::sdk::detail
