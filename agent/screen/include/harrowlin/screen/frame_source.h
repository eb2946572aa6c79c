#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "harrowlin/screen/pixel_buffer.h"

namespace harrowlin::agent {

// A stream of screen images for one handler, between `start` and `stop`.
class FrameSource {
public:
    // Called with each image and its presentation time in milliseconds, on the source's own
    // thread, one call at a time. It must not block.
    using Handler = std::function<void(std::shared_ptr<const PixelBuffer> picture, std::uint64_t presentationTimeMillis)>;

    virtual ~FrameSource() = default;

    // Returns once frames can flow; throws when capture cannot be set up.
    virtual void start(Handler handler) = 0;
    // Ends capture; no handler call is running or starts after it returns. Safe without a start.
    virtual void stop() = 0;
};

}  // namespace harrowlin::agent
