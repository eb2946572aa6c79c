#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/screen_messages.h"

namespace harrowlin::protocol {

// One encoded video frame as it travels on the media channel.
struct MediaFrame {
    ScreenFrameMeta meta;
    Bytes payload;  // one H.264 access unit in Annex B form

    bool operator==(const MediaFrame&) const = default;
};

// Media frame records: meta length M (4 bytes, big-endian), the meta as JSON, payload length P
// (4 bytes, big-endian), the payload.
namespace MediaFrameCodec {

// The record. Throws std::length_error when the meta or the payload exceed 4,294,967,295 bytes.
Bytes encode(const MediaFrame& frame);

}  // namespace MediaFrameCodec

// Reassembles media frame records from a byte stream. Owned by one reader; not thread-safe.
class MediaFrameDecoder {
  public:
    // maxMetaLength, maxPayloadLength: records announcing a longer meta or payload are refused
    // (see oversized()) instead of buffered; absent, any 32-bit length is awaited.
    explicit MediaFrameDecoder(std::optional<std::uint32_t> maxMetaLength = std::nullopt,
                               std::optional<std::uint32_t> maxPayloadLength = std::nullopt)
        : maxMetaLength_(maxMetaLength), maxPayloadLength_(maxPayloadLength) {}

    // Appends the chunk and returns every record now complete, in order. A complete record whose
    // meta does not decode is dropped whole (all its M + 8 + P bytes) and decoding goes on with
    // the next record, so later frames keep arriving. Once a length announces more than its cap,
    // push returns the records before it, oversized() becomes true, the buffer is dropped and
    // every later push returns nothing: the stream cannot be followed further, so the owner
    // should close it.
    std::vector<MediaFrame> push(std::span<const std::uint8_t> chunk);

    bool oversized() const { return oversized_; }

    // Bytes held for an incomplete record.
    std::size_t bufferedByteCount() const { return buffer_.size(); }

  private:
    std::optional<std::uint32_t> maxMetaLength_;
    std::optional<std::uint32_t> maxPayloadLength_;
    Bytes buffer_;
    bool oversized_ = false;
};

}  // namespace harrowlin::protocol
