#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/protocol/bytes.h"

namespace boost::asio::ssl {
class context;
}

namespace harrowlin::sdk {

namespace asio = boost::asio;

// How the SDK's links to a relay are made. Set the fields after construction:
//   RelayOptions options;
//   options.caFile = "relay-ca.pem";
// The declared constructor keeps it from being an aggregate, so that building it inside a
// co_await is safe with g++ 12 (runOn in harrowlin/core/async.h says why), as in
// `co_await client->connectViaRelay(url, token, RelayOptions{...})` or with the defaulted
// argument.
struct RelayOptions {
    RelayOptions() = default;

    // Trust for wss: the CA certificates (PEM) in this file, or this TLS context as the
    // application set it up; with neither, the system's trust store (or the file SSL_CERT_FILE
    // names). The server's host name is checked in every case.
    std::string caFile;
    std::shared_ptr<asio::ssl::context> tlsContext;
    // A relay that sends nothing for half of this is pinged; one silent for all of it has gone,
    // and the link ends (a phone that changed networks notices). Zero or less: never.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(20);
};

// Carries whole control messages (the JSON of one envelope each) between the control client and
// an agent. The client holds any implementation by shared_ptr, so a caller may bring its own.
class MessageChannel {
  public:
    virtual ~MessageChannel() = default;

    // Opens the transport.
    virtual asio::awaitable<void> connect() = 0;
    // Sends one whole message. May be called while a receive waits and while other sends run.
    virtual asio::awaitable<void> send(protocol::Bytes message) = 0;
    // The next whole message. One receive at a time.
    virtual asio::awaitable<protocol::Bytes> receive() = 0;
    // Closes the transport; a waiting receive ends with an error. Any thread, never throws.
    virtual void close() = 0;
};

namespace detail {
// The connection, received messages and the reader's hand-off of a TCPMessageChannel (internal).
struct TCPMessageChannelState;
}  // namespace detail

// The agent's control port over TCP, each message behind its 4-byte big-endian length.
//
// connect() throws SDKError: connectionFailed("invalid port 0"), connectionFailed(<the system's
// error text>) when the host does not resolve or the connection is refused or fails,
// connectionFailed("connect timed out after <whole seconds>s"), or disconnected when close() comes
// first. Once open, a reader on the channel's strand takes up to 64 KiB at a time and keeps
// messages nobody waits for; it pauses while many are kept (or a few MiB of them), so a slow
// receiver holds the agent back instead of growing memory. The end of the stream, a read error or
// a frame announcing more than 512 MiB (longer than any message) closes the channel.
// Closed is final: receive() then throws SDKError::disconnected (also with messages kept), send()
// SDKError::notConnected, connect() SDKError::disconnected. A failed send throws
// connectionFailed(<error text>). Cancelled, connect() gives the attempt up, send() stops waiting
// (its message still goes out whole) and receive() takes nothing.
class TCPMessageChannel : public MessageChannel,
                          public std::enable_shared_from_this<TCPMessageChannel> {
  public:
    // connectTimeout: not negative, else std::invalid_argument. Nothing is opened yet.
    static std::shared_ptr<TCPMessageChannel> create(asio::any_io_executor executor,
                                                     std::string host, std::uint16_t port,
                                                     std::chrono::milliseconds connectTimeout);
    ~TCPMessageChannel() override;

    asio::awaitable<void> connect() override;
    asio::awaitable<void> send(protocol::Bytes message) override;
    asio::awaitable<protocol::Bytes> receive() override;
    void close() override;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }

  private:
    using State = detail::TCPMessageChannelState;

    TCPMessageChannel(asio::any_io_executor executor, std::string host, std::uint16_t port,
                      std::chrono::milliseconds connectTimeout);

    const std::string host_;
    const std::uint16_t port_;
    const std::chrono::milliseconds connectTimeout_;
    const std::shared_ptr<State> state_;
};

// A relay service over a websocket (ws:// or wss://, the server's certificate and host name
// verified as RelayOptions say). Each message is one binary websocket message; text messages are
// skipped. connect() returns once the relay took the link: a relay that refuses it throws
// SDKError::relayRefused with the HTTP status and the relay's reason (403 for a bad token, 409 for
// a busy room), one that cannot be reached SDKError::connectionFailed(<text>). Once open, a send
// that fails throws SDKError::connectionFailed, a receive on a link that ended
// SDKError::disconnected; a relay silent for RelayOptions::idleTimeout ends the link. close()
// closes with code 1001 (going away), after a send in progress (given 5 s, then the connection is
// dropped without a close frame). Without an open link (before connect, after close) send and
// receive throw SDKError::notConnected. A cancelled receive ends the link.
class RelayMessageChannel : public MessageChannel,
                            public std::enable_shared_from_this<RelayMessageChannel> {
  public:
    // url with the token appended as the query item "token", exactly as given: after "&" when the
    // URL has a query, else after "?". An absent or empty token leaves url unchanged.
    static std::shared_ptr<RelayMessageChannel> create(asio::any_io_executor executor,
                                                       const std::string& url,
                                                       const std::optional<std::string>& token,
                                                       RelayOptions options = {});
    ~RelayMessageChannel() override;

    asio::awaitable<void> connect() override;
    asio::awaitable<void> send(protocol::Bytes message) override;
    asio::awaitable<protocol::Bytes> receive() override;
    void close() override;

    // The URL that connect() opens, token included.
    const std::string& url() const { return url_; }

  private:
    struct State;

    RelayMessageChannel(asio::any_io_executor executor, std::string url, RelayOptions options);

    const std::string url_;
    const RelayOptions options_;
    const std::shared_ptr<State> state_;
};

}  // namespace harrowlin::sdk
