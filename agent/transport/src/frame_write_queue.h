#pragma once

// The output side of a connection: whole frames written one after another, one write in flight,
// and the count of bytes still to go kept here and nowhere else.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "harrowlin/core/async.h"
#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/bytes.h"

namespace harrowlin::agent {

// One frame as it goes on the wire: an optional 4-byte big-endian length prefix, then a body that
// may be shared by several connections (a media record sent to every viewer).
class OutgoingFrame {
  public:
    OutgoingFrame() = default;

    // The control channel's framing: the payload's length, then the payload. The payload must
    // not be longer than 2^32 - 1 bytes.
    static OutgoingFrame lengthPrefixed(protocol::Bytes payload) {
        OutgoingFrame frame;
        frame.prefix_ = protocol::big_endian::bytesOf(static_cast<std::uint32_t>(payload.size()));
        frame.prefixSize_ = 4;
        frame.body_ = std::make_shared<const protocol::Bytes>(std::move(payload));
        return frame;
    }

    // Bytes that already carry their own framing, shared with whoever else sends them.
    static OutgoingFrame shared(std::shared_ptr<const protocol::Bytes> bytes) {
        OutgoingFrame frame;
        frame.body_ = std::move(bytes);
        return frame;
    }

    std::size_t size() const { return prefixSize_ + (body_ ? body_->size() : 0); }

    std::array<asio::const_buffer, 2> buffers() const {
        return {asio::buffer(prefix_.data(), prefixSize_),
                body_ ? asio::buffer(*body_) : asio::const_buffer()};
    }

  private:
    std::array<std::uint8_t, 4> prefix_{};
    std::size_t prefixSize_ = 0;
    std::shared_ptr<const protocol::Bytes> body_;
};

// Frames waiting for one stream, written whole with asio::async_write, one at a time, in order.
// Not thread-safe: every member runs on the stream's strand (or its one thread).
//
// queuedBytes() is what is not on the wire yet: the unwritten rest of the frame in flight plus
// every frame behind it. waitingBytes() is only the frames behind the one in flight.
template <class Stream>
class FrameWriteQueue {
  public:
    using Clock = std::chrono::steady_clock;
    // Called after each frame is written whole, with the frame's size, or once with the error
    // that ended writing and 0 (the queue is empty then and takes no more frames).
    using Listener = std::function<void(const boost::system::error_code&, std::size_t)>;

    FrameWriteQueue(Stream& stream, Listener onWritten)
        : stream_(stream), onWritten_(std::move(onWritten)) {}
    FrameWriteQueue(const FrameWriteQueue&) = delete;
    FrameWriteQueue& operator=(const FrameWriteQueue&) = delete;

    // The owner of this queue, held by each write in flight so that the frame's memory and the
    // stream outlive it. Set once, before the first push.
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Queues the frame and starts writing when nothing is in flight. Ignored after close().
    void push(OutgoingFrame frame) {
        if (closed_) return;
        waitingBytes_ += frame.size();
        waiting_.push_back(std::move(frame));
        if (!writing_) writeNext();
    }

    // Drops the frames behind the one in flight (the in-flight frame stays whole on the wire).
    void dropWaiting() {
        waiting_.clear();
        waitingBytes_ = 0;
    }

    // Drops everything and takes nothing more; a write in flight completes without a call to the
    // listener.
    void close() {
        closed_ = true;
        dropWaiting();
    }

    bool writing() const { return writing_; }
    std::size_t waitingFrames() const { return waiting_.size(); }
    std::size_t waitingBytes() const { return waitingBytes_; }
    std::size_t queuedBytes() const {
        return waitingBytes_ + (inFlight_.size() - inFlightWritten_);
    }
    // When the stream last took bytes, or the current write began.
    Clock::time_point lastProgress() const { return lastProgress_; }

  private:
    void writeNext() {
        if (closed_ || waiting_.empty()) {
            writing_ = false;
            inFlight_ = {};
            inFlightWritten_ = 0;
            return;
        }
        auto owner = owner_.lock();
        if (!owner) return;  // the owner is going away: nothing is written any more
        inFlight_ = std::move(waiting_.front());
        waiting_.pop_front();
        waitingBytes_ -= inFlight_.size();
        inFlightWritten_ = 0;
        writing_ = true;
        lastProgress_ = Clock::now();
        // The completion condition sees every partial write: it keeps the count and the
        // progress time current while a large frame goes out piece by piece.
        asio::async_write(
            stream_, inFlight_.buffers(),
            [this](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
                if (written != inFlightWritten_) {
                    inFlightWritten_ = written;
                    lastProgress_ = Clock::now();
                }
                return ec ? 0 : kMaxWriteSize;
            },
            [this, owner = std::move(owner)](const boost::system::error_code& ec, std::size_t) {
                if (closed_) return;
                if (ec) {
                    close();
                    writing_ = false;
                    onWritten_(ec, 0);
                    return;
                }
                const std::size_t size = inFlight_.size();
                writeNext();
                onWritten_(ec, size);
            });
    }

    // The most offered to the stream in one write: more than any socket buffer takes, so that a
    // frame goes out in as few system calls as the peer allows.
    static constexpr std::size_t kMaxWriteSize = 16 * 1024 * 1024;

    Stream& stream_;
    const Listener onWritten_;
    std::weak_ptr<void> owner_;
    std::deque<OutgoingFrame> waiting_;
    std::size_t waitingBytes_ = 0;
    OutgoingFrame inFlight_;
    std::size_t inFlightWritten_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    Clock::time_point lastProgress_ = Clock::now();
};

}  // namespace harrowlin::agent
