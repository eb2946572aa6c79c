#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::sdk::detail {

namespace asio = boost::asio;

// One websocket link to a relay (ws:// or wss://, certificates and host name verified), carrying
// binary messages. open() starts the handshake and returns at once; read() and write() wait for it
// and throw its failure. Every operation runs on the link's strand.
class WebSocketLink {
  public:
    // Never throws: a URL that is not ws:// or wss:// fails the first read or write.
    static std::shared_ptr<WebSocketLink> open(const asio::any_io_executor& executor,
                                               const std::string& url);
    virtual ~WebSocketLink() = default;

    // The next binary message; text messages are skipped. Throws boost::system::system_error when
    // the link fails or closes. One read at a time.
    virtual asio::awaitable<protocol::Bytes> read() = 0;
    // Sends one binary message, after the writes before it. Throws boost::system::system_error.
    virtual asio::awaitable<void> write(protocol::Bytes message) = 0;
    // Closes with code 1001 (going away) once a write in progress is done, or without a close
    // frame when it is not done within 5 s; abandons a handshake. Writes still waiting their turn
    // fail. Any thread, idempotent.
    virtual void close() = 0;
};

}  // namespace harrowlin::sdk::detail
