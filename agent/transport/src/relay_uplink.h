#pragma once

// The agent's outbound connection to a relay service, shared by the relay connector and the
// relay media publisher: opens ws:// or wss:// links one after another for as long as it runs,
// with back-off after failures, and queues what is sent on the link that is open.

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/async.h"
#include "harrowlin/core/relay_access.h"
#include "harrowlin/net/websocket_endpoint.h"
#include "harrowlin/net/write_queue.h"
#include "harrowlin/protocol/bytes.h"

namespace harrowlin::net {
class WebSocket;
}

namespace harrowlin::agent::relay_uplink {

// Where a relay URL leads.
using Endpoint = net::WebSocketEndpoint;

// Reads a ws:// or wss:// URL with a host. Throws std::invalid_argument otherwise.
Endpoint parseEndpoint(std::string_view url);

// How much one link may hold, and what happens beyond it.
struct Limits {
    // Sent messages waiting behind the one being written.
    std::size_t maxQueuedMessages = SIZE_MAX;
    std::size_t maxQueuedBytes = 64 * 1024 * 1024;
    // Beyond the bounds: true drops what waits and skips to the next key frame (media); false
    // closes the link, which the loop then opens again (control).
    bool skipToKeyframe = false;
    // Reads larger than this end the link.
    std::size_t maxMessageBytes = 64 * 1024 * 1024;
    std::chrono::milliseconds handshakeTimeout{10'000};
    // Nothing received for this long ends the link; a ping goes out at half of it.
    std::chrono::milliseconds idleTimeout{60'000};
    std::chrono::milliseconds firstRetryDelay{1'000};
    std::chrono::milliseconds maxRetryDelay{30'000};
};

// One open WebSocket link to the relay. Its reads and its closing run on the link's strand;
// send() may be called from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Called on the strand after each message has been written whole, with its size. Messages
    // dropped (the link ended, or media skipped to a key frame) are not reported.
    using WrittenListener = std::function<void(std::size_t)>;

    Connection(net::WebSocket socket, asio::any_io_executor strand, const Limits& limits);
    ~Connection();

    // On the strand, before the first send(): who learns of each message written.
    void onWritten(WrittenListener listener);

    // Queues one binary message; returns at once. Dropped once the link ended.
    void send(std::shared_ptr<const protocol::Bytes> message, bool isKeyframe = false);

    // On the strand: the next binary message (text is skipped), or nothing once the link ended.
    asio::awaitable<std::optional<protocol::Bytes>> receive();

    // On the strand: waits while more than `bytes` are waiting to be written (behind the message
    // being written); a cancelled wait throws operation_aborted. Keep-alive is
    // paused meanwhile: a relay that cannot pass on what it has may stop reading this link, and
    // then answers no pings, while alive. A relay that vanished is still noticed: what waits to
    // be written then fails once the system gives up retransmitting it.
    asio::awaitable<void> waitForQueueBelow(std::size_t bytes);

    // On the strand: pauses keep-alive (pings and the idle time-out) or ends one pause; pauses
    // nest. A paused reader sees neither the relay's pings nor the answers to its own; the
    // caller bounds the pause. Once the last pause ends, a relay that stays quiet is taken for
    // dead again, also during a receive that is under way.
    void pauseKeepAlive(bool paused);

    // Whether the link ended. Any thread.
    bool ended();

    // On the strand: the largest message the next receive accepts.
    void setReadLimit(std::size_t bytes);

    // On the strand: closes with "going away" and waits for the closing handshake (bounded by
    // the handshake time-out).
    asio::awaitable<void> close();

    // Why the link ended: empty when the relay closed it, otherwise the reason.
    const std::string& failure() const { return failure_; }

    // Whether the relay closed the link because another agent link took the room.
    bool replaced() const { return replaced_; }

  private:
    // One message on its way to the relay.
    struct Outgoing {
        std::shared_ptr<const protocol::Bytes> bytes;
        std::size_t size() const { return bytes->size(); }
    };

    void write(Outgoing& message);
    void wrote(const boost::system::error_code& ec);
    void abort(std::string reason);
    void watchQuietRelay(std::uint64_t receives, bool pinged);

    const std::unique_ptr<net::WebSocket> socket_;
    const asio::any_io_executor strand_;
    const Limits limits_;
    std::string failure_;        // strand only
    bool replaced_ = false;      // strand only
    WrittenListener onWritten_;  // strand only

    std::atomic<bool> ended_ = false;
    net::WriteQueue<Outgoing> queue_;            // strand only
    std::size_t keepAlivePauses_ = 0;            // strand only
    std::uint64_t receives_ = 0;                 // strand only: reads started
    std::uint64_t writes_ = 0;                   // strand only: messages written
    bool heard_ = false;                         // strand only: anything came in
    std::unique_ptr<asio::steady_timer> watch_;  // strand only
};

// The WebSocket close reason with which a relay tells an agent link that another took its room.
inline constexpr std::string_view kAnotherAgentTookTheRoom = "another agent took the room";

// Keeps one link open to the endpoint for as long as it runs. Subclasses say what a link does.
// Every link says that it is the agent's (the query item "agent") and carries the agent token
// of access.tokenFile, read anew for each link.
class Uplink : public std::enable_shared_from_this<Uplink> {
  public:
    // name: the component's words in its log lines ("relay connector").
    Uplink(asio::any_io_executor executor, Endpoint endpoint, Limits limits, std::string name,
           AgentLog log, RelayAccess access = {});
    virtual ~Uplink();

    // Starts the loop that opens links; once. Any thread.
    void connect();

    // Ends the loop: the open link is closed with "going away" (waiting for its closing
    // handshake) and nothing is opened again. Any executor.
    asio::awaitable<void> stop();
    // The same without waiting for it. Any thread.
    void requestStop();

    // The link open now, if any. Any thread.
    std::shared_ptr<Connection> current() const;

    const Endpoint& endpoint() const { return endpoint_; }

  protected:
    // On the strand: serves one link until it ends (its receive yields nothing).
    virtual asio::awaitable<void> serve(std::shared_ptr<Connection> connection) = 0;

  private:
    static asio::awaitable<void> run(std::shared_ptr<Uplink> self);
    asio::awaitable<std::shared_ptr<Connection>> open();
    // The upgrade's target: the endpoint's, with the agent marker and the token of the moment.
    std::string target() const;
    static asio::awaitable<void> stopOnStrand(std::shared_ptr<Uplink> self);

    const asio::any_io_executor strand_;
    const Endpoint endpoint_;
    const Limits limits_;
    const std::string name_;
    const AgentLog log_;
    const RelayAccess access_;
    asio::cancellation_signal stopOpening_;      // strand only: ends the dial in progress
    std::unique_ptr<asio::steady_timer> retry_;  // strand only
    bool stopped_ = false;                       // strand only
    bool started_ = false;                       // strand only

    mutable std::mutex mutex_;  // guards current_ only
    std::shared_ptr<Connection> current_;
};

}  // namespace harrowlin::agent::relay_uplink
