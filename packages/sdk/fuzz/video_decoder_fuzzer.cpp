// Arbitrary access units, as a malicious agent or relay could send them, through the video
// decoder: each unit is a 2-byte big-endian length and that many bytes (fewer at the end). Failures
// are DecoderError only, and every picture delivered has the size it claims, within the decoder's
// limit, with the frame number of a unit that was given.

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdlib>

#include "harrowlin/sdk/video_decoder.h"

using namespace harrowlin;
using sdk::VideoDecoder;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

// The codec's complaints about broken streams are many and say nothing the checks do not.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    VideoDecoder decoder;
    std::uint64_t units = 0;
    decoder.setOnDecoded([&](std::shared_ptr<const sdk::PixelBuffer> picture, std::uint64_t id) {
        check(picture != nullptr);
        check(picture->width > 0 && picture->height > 0);
        check(std::int64_t{picture->width} * picture->height <= std::int64_t{1} << 26);
        check(picture->stride == picture->width * 4);
        check(picture->bytes.size() == static_cast<std::size_t>(picture->stride) *
                                           static_cast<std::size_t>(picture->height));
        check(id >= 1 && id <= units);
    });

    std::size_t offset = 0;
    while (size - offset >= 2) {
        const std::size_t length = std::min<std::size_t>(
            std::size_t{data[offset]} << 8 | data[offset + 1], size - offset - 2);
        offset += 2;
        try {
            decoder.decode({data + offset, length}, ++units);
        } catch (const VideoDecoder::DecoderError&) {
            // A unit the decoder refuses; the stream goes on, as it does for the media client.
        }
        offset += length;
    }
    decoder.finish();
    return 0;
}
