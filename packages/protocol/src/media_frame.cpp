/*
 * Media records are a length-counted meta block followed by a length-counted payload.
 * MediaFrameDecoder::push buffers chunks between calls and returns each complete record whose meta
 * decodes. Records whose meta fails to decode are still consumed but not returned. A meta or
 * payload length above its configured maximum sets oversized_, after which all input is ignored.
 */
#include "harrowlin/protocol/media_frame.h"

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/envelope.h"
#include "length_field.h"

namespace harrowlin::protocol {

Bytes MediaFrameCodec::encode(const MediaFrame& frame) {
    const Bytes meta = encodeScreenFrameMeta(frame.meta);
    length_field::check(meta.size(), "media frame meta");
    length_field::check(frame.payload.size(), "media frame payload");
    Bytes record;
    record.reserve(8 + meta.size() + frame.payload.size());
    length_field::appendCounted(record, meta);
    length_field::appendCounted(record, frame.payload);
    return record;
}

std::vector<MediaFrame> MediaFrameDecoder::push(std::span<const std::uint8_t> chunk) {
    std::vector<MediaFrame> frames;
    if (oversized_) return frames;
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    auto refuse = [this] {
        oversized_ = true;
        buffer_ = Bytes();
    };

    // Walk the complete records, then drop everything consumed at once. Lengths are summed in
    // 64 bits: two 32-bit lengths plus eight cannot overflow it.
    std::size_t start = 0;
    for (;;) {
        const std::uint64_t available = buffer_.size() - start;
        if (available < 4) break;
        const std::uint8_t* record = buffer_.data() + start;
        const std::uint64_t metaLength = big_endian::readUInt32(record);
        if (maxMetaLength_ && metaLength > *maxMetaLength_) {
            refuse();
            return frames;
        }
        // The meta and both length fields must be present before the payload length at record + 4
        // + metaLength can be read; metaLength 10 needs 18 bytes.
        if (available < metaLength + 8) break;
        const std::uint64_t payloadLength = big_endian::readUInt32(record + 4 + metaLength);
        if (maxPayloadLength_ && payloadLength > *maxPayloadLength_) {
            refuse();
            return frames;
        }
        // For example, 10 meta bytes and 100 payload bytes make a 118-byte record.
        const std::uint64_t recordLength = metaLength + 8 + payloadLength;
        if (available < recordLength) break;

        try {
            MediaFrame frame{decodeScreenFrameMeta({record + 4, metaLength}),
                             Bytes(record + 8 + metaLength, record + recordLength)};
            frames.push_back(std::move(frame));
        } catch (const DecodingError&) {
            // The record's extent is known, so it is skipped whole and the stream stays in step.
        }
        start += recordLength;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    return frames;
}

}  // namespace harrowlin::protocol
