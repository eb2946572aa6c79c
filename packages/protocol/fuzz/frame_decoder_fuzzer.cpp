// Arbitrary bytes, cut into arbitrary chunks, through FrameDecoder with and without a cap: the
// frames must be exactly those of a single push, and must re-encode to the consumed prefix.

#include <cstdlib>

#include "harrowlin/protocol/framing.h"

using namespace harrowlin::protocol;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the chunk size pattern; second: the cap (0 for none).
    const std::size_t chunkBase = data[0] % 17 + 1;
    const std::optional<std::uint32_t> cap =
        data[1] == 0 ? std::nullopt : std::optional<std::uint32_t>(data[1] * 4);
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    FrameDecoder whole(cap);
    const std::vector<Bytes> expected = whole.push(stream);

    FrameDecoder chunked(cap);
    std::vector<Bytes> frames;
    std::size_t offset = 0;
    for (std::size_t step = 0; offset < stream.size(); ++step) {
        const std::size_t length = std::min(stream.size() - offset, chunkBase + step % 5);
        for (Bytes& frame : chunked.push(stream.subspan(offset, length)))
            frames.push_back(std::move(frame));
        offset += length;
    }
    check(frames == expected);
    check(chunked.oversized() == whole.oversized());
    check(chunked.bufferedByteCount() == whole.bufferedByteCount());

    Bytes reencoded;
    for (const Bytes& frame : frames) {
        if (cap) check(frame.size() <= *cap);
        const Bytes framed = FrameCodec::encode(frame);
        reencoded.insert(reencoded.end(), framed.begin(), framed.end());
    }
    check(reencoded.size() <= stream.size());
    check(std::equal(reencoded.begin(), reencoded.end(), stream.begin()));
    if (!whole.oversized()) check(reencoded.size() + whole.bufferedByteCount() == stream.size());
    return 0;
}
