#pragma once

// One frame as a write queue holds it and a stream takes it: the control channel's length prefix
// kept beside its payload, or bytes framed already and shared by several connections.

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/framing.h"

namespace harrowlin::net {

// An optional 4-byte big-endian length prefix, then a body that may be shared by several
// connections (a media record sent to every viewer). The payload is written from where it lies,
// never copied behind its prefix. A writer that writes part of it itself consumes that part.
class OutgoingFrame {
  public:
    OutgoingFrame() = default;

    // The control channel's framing: the payload's length, then the payload. Throws
    // std::length_error for a payload above protocol::FrameCodec::maxPayloadLength.
    static OutgoingFrame lengthPrefixed(protocol::Bytes payload) {
        OutgoingFrame frame;
        frame.prefix_ = protocol::FrameCodec::header(payload.size());
        frame.prefixSize_ = frame.prefix_.size();
        frame.body_ = std::make_shared<const protocol::Bytes>(std::move(payload));
        return frame;
    }

    // Bytes that already carry their own framing, shared with whoever else sends them.
    static OutgoingFrame shared(std::shared_ptr<const protocol::Bytes> bytes) {
        OutgoingFrame frame;
        frame.body_ = std::move(bytes);
        return frame;
    }

    // The bytes still to be written.
    std::size_t size() const { return prefixSize_ + bodySize() - consumed_; }

    // Those bytes, in order: what is left of the prefix, then of the body (either may be empty).
    std::array<boost::asio::const_buffer, 2> buffers() const {
        const std::size_t prefixLeft = consumed_ < prefixSize_ ? prefixSize_ - consumed_ : 0;
        const std::size_t bodyDone = consumed_ > prefixSize_ ? consumed_ - prefixSize_ : 0;
        return {boost::asio::buffer(prefix_.data() + prefixSize_ - prefixLeft, prefixLeft),
                body_ ? boost::asio::buffer(*body_) + bodyDone : boost::asio::const_buffer()};
    }

    // Records n more bytes as written; n is at most size().
    void consume(std::size_t n) { consumed_ += std::min(n, size()); }

  private:
    std::size_t bodySize() const { return body_ ? body_->size() : 0; }

    std::array<std::uint8_t, 4> prefix_{};
    std::size_t prefixSize_ = 0;
    std::shared_ptr<const protocol::Bytes> body_;
    std::size_t consumed_ = 0;
};

}  // namespace harrowlin::net
