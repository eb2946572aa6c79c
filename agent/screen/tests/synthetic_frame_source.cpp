/*
 * Implements a synthetic source's start, which makes every frame on the caller's thread, fills the
 * whole buffer with one byte and hands it to the handler before returning.
 */
#include "synthetic_frame_source.h"

#include <algorithm>

namespace harrowlin::agent {

void SyntheticFrameSource::start(Handler handler) {
    for (int i = 0; i < frameCount_; ++i) {
        auto picture = PixelBuffer::make(width_, height_);
        // The byte wraps; for example, i = 26 gives 260 mod 256 = 4.
        std::fill_n(
            picture->data(),
            static_cast<std::size_t>(picture->stride()) * static_cast<std::size_t>(picture->height),
            static_cast<std::uint8_t>((10 * i) % 256));
        handler(std::move(picture), 33u * static_cast<std::uint64_t>(i));
    }
}

}  // namespace harrowlin::agent
