#pragma once

// The output side of a control connection: replies and pushed envelopes framed and queued with
// one write in flight, and the limits on what may wait for the peer.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "frame_write_queue.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/async.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/transport/control_server.h"

namespace harrowlin::agent {

// What goes to one control connection's peer, in order, and what it is allowed to leave unread:
//  - more than limits.maxQueuedBytes behind the frame being written: the connection closes (its
//    peer does not read what it asked for or what its terminals print);
//  - more than limits.terminalOutputPauseBytes not written yet: the connection's terminals pause,
//    and go on once half of it has gone out;
//  - drained(): the reader waits there, before authentication, while more than a little waits.
// Not thread-safe: every member runs on the connection's strand (frame() on any thread).
class ControlOutput {
  public:
    struct Handlers {
        // Writing failed, or the peer left too much waiting: the connection must close. Not
        // called after close().
        std::function<void()> failed;
        // The connection's terminals should pause (true) or may go on (false).
        std::function<void(bool)> backlogged;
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

    // Queues the frame; ignored after close().
    void push(OutgoingFrame frame);

    // Queues a reply. One that cannot be framed is logged and answered with an "internal" error
    // in its place, so that the client's request does not wait for ever.
    void sendReply(const protocol::Envelope& reply);

    // Returns once no more than `limit` bytes wait to be written, or once closed.
    asio::awaitable<void> drained(std::size_t limit);

    // Whether the peer has taken nothing of the frame being written for `timeout`.
    bool stalled(std::chrono::steady_clock::duration timeout) const;

    // Drops what waits and takes nothing more; a waiting drained() returns.
    void close();

  private:
    // After each frame has gone out, or once writing failed.
    void written(const boost::system::error_code& ec);

    const ControlServerLimits& limits_;
    const AgentLog& log_;
    const Handlers handlers_;
    asio::steady_timer drainedTimer_;  // drained() waits on it
    std::size_t drainedLimit_ = 0;
    bool terminalsPaused_ = false;
    bool closed_ = false;
    FrameWriteQueue<asio::ip::tcp::socket> queue_;
};

}  // namespace harrowlin::agent
