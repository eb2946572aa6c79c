// Arbitrary bytes, cut into arbitrary chunks, through MediaFrameDecoder: the frames must be exactly
// those of a single push, and every decoded frame must survive encoding and decoding again.

#include <cstdlib>

#include "harrowlin/protocol/media_frame.h"

using namespace harrowlin::protocol;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunkBase = data[0] % 23 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    MediaFrameDecoder whole;
    const std::vector<MediaFrame> expected = whole.push(stream);

    MediaFrameDecoder chunked;
    std::vector<MediaFrame> frames;
    std::size_t offset = 0;
    for (std::size_t step = 0; offset < stream.size(); ++step) {
        const std::size_t length = std::min(stream.size() - offset, chunkBase + step % 7);
        for (MediaFrame& frame : chunked.push(stream.subspan(offset, length)))
            frames.push_back(std::move(frame));
        offset += length;
    }
    check(frames == expected);
    check(chunked.bufferedByteCount() == whole.bufferedByteCount());

    for (const MediaFrame& frame : frames) {
        MediaFrameDecoder again;
        check(again.push(MediaFrameCodec::encode(frame)) == std::vector<MediaFrame>{frame});
    }
    return 0;
}
