#include "synthetic_frame_source.h"

#include <algorithm>

namespace harrowlin::agent {

void SyntheticFrameSource::start(Handler handler) {
    for (int i = 0; i < frameCount_; ++i) {
        auto picture = PixelBuffer::make(width_, height_);
        std::fill(picture->bytes.begin(), picture->bytes.end(),
                  static_cast<std::uint8_t>((10 * i) % 256));
        handler(std::move(picture), 33u * static_cast<std::uint64_t>(i));
    }
}

}  // namespace harrowlin::agent
