#pragma once

// The output side of a control connection: replies and pushed envelopes framed and queued with
// one write in flight, and the limits on what may wait for the peer.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "frame_write_queue.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/async.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/terminal/output_backlog.h"
#include "harrowlin/transport/control_server.h"

namespace harrowlin::agent {

// What goes to one control connection's peer, in order, and what it is allowed to leave unread:
//  - more than limits.terminalOutputPauseBytes handed over and not written yet (backlog()): the
//    connection's terminals stop reading, and go on once half of it has gone out. Terminal output
//    is counted from the moment its thread hands it over, before it reaches the strand, so the
//    pause holds however far behind the strand is;
//  - a reply that would leave more than limits.maxQueuedBytes waiting behind the frame being
//    written (a reply that finds nothing waiting always goes): the connection closes (its peer
//    does not read what it asked for). Terminal output never closes it: the terminals pause
//    instead;
//  - drained(): the reader waits there, before authentication, while more than a little waits.
// Not thread-safe: every member runs on the connection's strand (frame(), backlog() and
// handOver() on any thread).
class ControlOutput {
  public:
    struct Handlers {
        // Writing failed, or the peer left too much waiting: the connection must close. Not
        // called after close().
        std::function<void()> failed;
        // The backlog's pause has ended: the connection's terminals may read again.
        std::function<void()> backlogDrained;
    };

    ControlOutput(asio::ip::tcp::socket& socket, const ControlServerLimits& limits,
                  const AgentLog& log, Handlers handlers);
    ControlOutput(const ControlOutput&) = delete;
    ControlOutput& operator=(const ControlOutput&) = delete;

    // The owner of the connection, held by each write in flight. Set once, before the first push.
    void setOwner(std::weak_ptr<void> owner) { queue_.setOwner(std::move(owner)); }

    // The envelope as one length-prefixed frame. Throws protocol::EncodingError, or
    // std::length_error for a payload beyond what a frame's length can say. Any thread.
    static OutgoingFrame frame(const protocol::Envelope& envelope);

    // Everything handed over for the peer and not written yet; the connection's terminals read
    // only while it is not paused.
    const std::shared_ptr<OutputBacklog>& backlog() const { return backlog_; }

    // Counts a frame that another thread hands over for pushHandedOver() (terminal output). Any
    // thread; it only counts, so it may run under the terminal sessions' sink lock.
    void handOver(const OutgoingFrame& frame) { backlog_->add(frame.size()); }

    // Queues a frame that handOver() counted; ignored after close().
    void pushHandedOver(OutgoingFrame frame);

    // Queues a reply. One that cannot be framed is logged and answered with an "internal" error
    // in its place, so that the client's request does not wait for ever.
    void sendReply(const protocol::Envelope& reply);

    // Returns once no more than `limit` bytes wait to be written, or once closed. A cancelled wait
    // throws operation_aborted.
    asio::awaitable<void> drained(std::size_t limit);

    // Whether the peer has taken nothing of the frame being written for `timeout`.
    bool stalled(std::chrono::steady_clock::duration timeout) const;

    // Drops what waits and takes nothing more; a waiting drained() returns.
    void close();

  private:
    // Counts and queues a reply; closes the connection when too much waits.
    void push(OutgoingFrame frame);
    // After each frame has gone out, or once writing failed.
    void written(const boost::system::error_code& ec, std::size_t size);

    const ControlServerLimits& limits_;
    const AgentLog& log_;
    const Handlers handlers_;
    bool closed_ = false;
    const std::shared_ptr<OutputBacklog> backlog_;
    FrameWriteQueue<asio::ip::tcp::socket> queue_;
};

}  // namespace harrowlin::agent
