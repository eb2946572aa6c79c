#pragma once

#include <cstddef>
#include <cstdint>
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
    // Appends the chunk and returns every record now complete, in order. A complete record whose
    // meta does not decode is dropped whole (all its M + 8 + P bytes) and decoding goes on with
    // the next record, so later frames keep arriving.
    std::vector<MediaFrame> push(std::span<const std::uint8_t> chunk);

    // Bytes held for an incomplete record.
    std::size_t bufferedByteCount() const { return buffer_.size(); }

  private:
    Bytes buffer_;
};

}  // namespace harrowlin::protocol
