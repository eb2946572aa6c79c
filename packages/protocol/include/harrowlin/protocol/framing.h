#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol {

// Stream framing of the control channel: a 4-byte big-endian payload length, then the payload.
namespace FrameCodec {

// The largest payload a frame can carry.
inline constexpr std::uint64_t maxPayloadLength = 0xFFFFFFFF;

// The framed payload. Throws std::length_error for a payload above maxPayloadLength.
Bytes encode(std::span<const std::uint8_t> payload);

// The 4 bytes that go before a payload of this length, for a writer that keeps the payload where
// it lies. Throws std::length_error above maxPayloadLength.
std::array<std::uint8_t, 4> header(std::size_t payloadLength);

}  // namespace FrameCodec

// Reassembles frames from arbitrarily split reads. Owned by one reader; not thread-safe.
class FrameDecoder {
  public:
    // maxPayloadLength: frames announcing a longer payload are refused (see oversized()) instead
    // of buffered; absent, any 32-bit length is awaited.
    explicit FrameDecoder(std::optional<std::uint32_t> maxPayloadLength = std::nullopt)
        : maxPayloadLength_(maxPayloadLength) {}

    // Appends the chunk and returns every payload now complete, in stream order. Once a header
    // announces more than the cap, push returns the frames before it, oversized() becomes true,
    // the buffer is dropped and every later push returns nothing: the stream cannot be resynced,
    // so the owner should close it.
    std::vector<Bytes> push(std::span<const std::uint8_t> chunk);

    bool oversized() const { return oversized_; }

    // Bytes held for an incomplete frame.
    std::size_t bufferedByteCount() const { return buffer_.size(); }

  private:
    std::optional<std::uint32_t> maxPayloadLength_;
    Bytes buffer_;
    bool oversized_ = false;
};

}  // namespace harrowlin::protocol
