#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "harrowlin/screen/pixel_buffer.h"

namespace harrowlin::agent {

// A stream of screen images for one handler, between `start` and `stop`. The first picture, and
// every one after a change of size, is whole; others may be partial (only what changed since the
// previous picture, which the handler keeps: see PixelBuffer).
class FrameSource {
  public:
    // Called with each image and its presentation time in milliseconds, on the source's own
    // thread, one call at a time. It must not block for long: the source may lend memory of its
    // own to the picture, which it gets back when the picture is let go.
    using Handler = std::function<void(std::shared_ptr<const PixelBuffer> picture,
                                       std::uint64_t presentationTimeMillis)>;

    virtual ~FrameSource() = default;

    // Returns once frames can flow; throws when capture cannot be set up.
    virtual void start(Handler handler) = 0;
    // Ends capture; no handler call is running or starts after it returns. Safe without a start.
    virtual void stop() = 0;
    // Asks for a whole picture marked as a key frame soon, even when nothing changes on screen.
    // Safe from any thread, also while the source starts or stops. Sources that deliver whole
    // pictures on their own schedule ignore it.
    virtual void requestKeyFrame() {}
};

}  // namespace harrowlin::agent
