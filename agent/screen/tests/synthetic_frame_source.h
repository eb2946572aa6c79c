#pragma once

#include "harrowlin/screen/frame_source.h"

namespace harrowlin::agent {

// A frame source without a screen: inside start, on the caller's thread, it hands over frameCount
// BGRA images of the given size, image i filled with the byte (10 * i) mod 256 and timed 33 * i ms.
class SyntheticFrameSource : public FrameSource {
  public:
    SyntheticFrameSource(int width, int height, int frameCount)
        : width_(width), height_(height), frameCount_(frameCount) {}

    void start(Handler handler) override;
    void stop() override {}

  private:
    int width_;
    int height_;
    int frameCount_;
};

}  // namespace harrowlin::agent
