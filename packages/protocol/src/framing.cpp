/*
 * Length-prefixed framing for a byte stream. encode puts a 4-byte big-endian payload length in
 * front of the payload. FrameDecoder::push accepts chunks of any size, keeps unfinished bytes in
 * buffer_ between calls, and returns every frame completed so far. Once a length above the
 * configured maximum is read, oversized_ is set, the buffer is freed, and all later input is
 * ignored.
 */
#include "harrowlin/protocol/framing.h"

#include "harrowlin/protocol/big_endian.h"
#include "length_field.h"

namespace harrowlin::protocol {

Bytes FrameCodec::encode(std::span<const std::uint8_t> payload) {
    const auto prefix = header(payload.size());
    Bytes frame;
    frame.reserve(prefix.size() + payload.size());
    frame.insert(frame.end(), prefix.begin(), prefix.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// length_field::check throws std::length_error for payloads over 4294967295 bytes before the cast
// could truncate the length.
std::array<std::uint8_t, 4> FrameCodec::header(std::size_t payloadLength) {
    length_field::check(payloadLength, "frame payload");
    return big_endian::bytesOf(static_cast<std::uint32_t>(payloadLength));
}

std::vector<Bytes> FrameDecoder::push(std::span<const std::uint8_t> chunk) {
    std::vector<Bytes> frames;
    if (oversized_) return frames;
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());

    // Walk the complete frames, then drop everything consumed at once.
    std::size_t start = 0;
    while (buffer_.size() - start >= 4) {
        const std::uint32_t length = big_endian::readUInt32(buffer_.data() + start);
        if (maxPayloadLength_ && length > *maxPayloadLength_) {
            oversized_ = true;
            buffer_ = Bytes();
            return frames;
        }
        // For example, a buffer of 00 00 00 03 61 62 announces 3 payload bytes but holds only 2,
        // so the loop stops and those bytes wait for the next chunk.
        if (buffer_.size() - start - 4 < length) break;
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start + 4);
        frames.emplace_back(first, first + length);
        start += 4 + std::size_t{length};
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    return frames;
}

}  // namespace harrowlin::protocol
