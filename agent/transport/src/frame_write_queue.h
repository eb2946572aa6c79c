#pragma once

// The output side of a connection: whole frames written one after another, one write in flight,
// and the count of bytes still to go kept here and nowhere else.

#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "harrowlin/core/async.h"
#include "harrowlin/net/outgoing_frame.h"
#include "harrowlin/net/write_queue.h"

namespace harrowlin::agent {

// The frames this module writes are the networking layer's.
using net::OutgoingFrame;

// Frames waiting for one stream, written whole with asio::async_write, one at a time, in order,
// within the bounds and overflow policy given. Not thread-safe: every member runs on the stream's
// strand (or its one thread).
//
// queuedBytes() is what is not on the wire yet: the unwritten rest of the frame in flight plus
// every frame behind it. waitingBytes() is only the frames behind the one in flight.
template <class Stream>
class FrameWriteQueue {
  public:
    using Clock = net::WriteQueue<OutgoingFrame>::Clock;
    // Called after each frame is written whole, with the frame's size, or once with the error
    // that ended writing and 0 (the queue is empty then and takes no more frames).
    using Listener = std::function<void(const boost::system::error_code&, std::size_t)>;

    FrameWriteQueue(Stream& stream, Listener onWritten, net::WriteQueueBounds bounds = {})
        : stream_(stream),
          onWritten_(std::move(onWritten)),
          queue_(bounds, [this](OutgoingFrame& frame) { write(frame); }) {}
    FrameWriteQueue(const FrameWriteQueue&) = delete;
    FrameWriteQueue& operator=(const FrameWriteQueue&) = delete;

    // The owner of this queue, held by each write in flight so that the frame's memory and the
    // stream outlive it. Set once, before the first push.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Queues the frame as the overflow policy says and starts writing when nothing is in flight.
    // Ignored after close().
    net::Pushed push(OutgoingFrame frame, bool isKeyframe = false) {
        return queue_.push(std::move(frame), isKeyframe);
    }

    // Queues the frame whatever the bounds (its producer pauses by other means).
    void pushPastBounds(OutgoingFrame frame) { queue_.pushPastBounds(std::move(frame)); }

    // Drops the frames behind the one in flight (the in-flight frame stays whole on the wire).
    void dropWaiting() { queue_.dropWaiting(); }

    // The next frame goes out only if it is a key frame (a new viewer starts at one).
    void awaitKeyframe() { queue_.awaitKeyframe(); }

    // Drops everything and takes nothing more; a write in flight completes without a call to the
    // listener.
    void close() { queue_.close(); }

    // Returns once no more than `limit` bytes are not on the wire yet, or once closed.
    asio::awaitable<void> drained(std::size_t limit) { return queue_.drained(limit); }

    bool writing() const { return queue_.writing(); }
    std::size_t waitingFrames() const { return queue_.waitingEntries(); }
    std::size_t waitingBytes() const { return queue_.waitingBytes(); }
    std::size_t queuedBytes() const { return queue_.queuedBytes(); }
    // When the stream last took bytes, or the current write began.
    Clock::time_point lastProgress() const { return queue_.lastProgress(); }

  private:
    void write(OutgoingFrame& frame) {
        auto owner = owner_.lock();
        if (!owner) return;  // the owner is going away: nothing is written any more
        // The completion condition sees every partial write: it keeps the count and the
        // progress time current while a large frame goes out piece by piece.
        asio::async_write(
            stream_, frame.buffers(),
            [this](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
                queue_.progress(written);
                return ec ? 0 : kMaxWriteSize;
            },
            [this, owner = std::move(owner)](const boost::system::error_code& ec, std::size_t) {
                const bool closed = queue_.closed();
                const OutgoingFrame written = queue_.completed(ec);
                if (closed) return;
                onWritten_(ec, ec ? 0 : written.size());
            });
    }

    // The most offered to the stream in one write: more than any socket buffer takes, so that a
    // frame goes out in as few system calls as the peer allows.
    static constexpr std::size_t kMaxWriteSize = 16 * 1024 * 1024;

    Stream& stream_;
    const Listener onWritten_;
    std::weak_ptr<void> owner_;
    net::WriteQueue<OutgoingFrame> queue_;
};

}  // namespace harrowlin::agent
