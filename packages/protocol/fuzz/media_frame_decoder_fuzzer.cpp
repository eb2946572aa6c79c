// Arbitrary bytes, cut into arbitrary chunks, through MediaFrameDecoder with and without caps: the
// frames must be exactly those of a single push, and every decoded frame must survive encoding
// and decoding again.

#include <cstdlib>
#include <optional>

#include "harrowlin/protocol/media_frame.h"

using namespace harrowlin::protocol;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: the chunk size pattern, and in its upper part the caps (none for 0).
    const std::size_t chunkBase = data[0] % 23 + 1;
    const unsigned capBase = data[0] / 23;
    const auto metaCap = capBase == 0 ? std::nullopt : std::optional<std::uint32_t>(capBase * 24);
    const auto payloadCap = capBase == 0 ? std::nullopt : std::optional<std::uint32_t>(capBase * 8);
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    MediaFrameDecoder whole(metaCap, payloadCap);
    const std::vector<MediaFrame> expected = whole.push(stream);

    MediaFrameDecoder chunked(metaCap, payloadCap);
    std::vector<MediaFrame> frames;
    std::size_t offset = 0;
    for (std::size_t step = 0; offset < stream.size(); ++step) {
        const std::size_t length = std::min(stream.size() - offset, chunkBase + step % 7);
        for (MediaFrame& frame : chunked.push(stream.subspan(offset, length)))
            frames.push_back(std::move(frame));
        offset += length;
    }
    check(frames == expected);
    check(chunked.oversized() == whole.oversized());
    check(chunked.bufferedByteCount() == whole.bufferedByteCount());

    for (const MediaFrame& frame : frames) {
        if (payloadCap) check(frame.payload.size() <= *payloadCap);
        MediaFrameDecoder again;
        check(again.push(MediaFrameCodec::encode(frame)) == std::vector<MediaFrame>{frame});
    }
    return 0;
}
