#pragma once

// A frame source for tests: records what it was asked and, inside `start`, hands over a fixed
// number of test pictures (like a capture that delivers at once), or fails.

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/screen/frame_source.h"
#include "test_pictures.h"

namespace harrowlin::agent::testing {

// Shared by every fake of one test, so that overlapping streams show up.
struct FakeCaptureLog {
    std::mutex mutex;
    int capturing = 0;
    int mostCapturing = 0;
    std::vector<std::string> events;  // "start <name>", "stop <name>"

    void record(const std::string& event, int change) {
        std::lock_guard guard(mutex);
        events.push_back(event);
        capturing += change;
        mostCapturing = std::max(mostCapturing, capturing);
    }
};

class FakeFrameSource : public FrameSource {
  public:
    FakeFrameSource(std::shared_ptr<FakeCaptureLog> log, std::string name, int width, int height,
                    int frames, bool fails = false)
        : log_(std::move(log)),
          name_(std::move(name)),
          width_(width),
          height_(height),
          frames_(frames),
          fails_(fails) {}

    void start(Handler handler) override {
        if (fails_) throw std::runtime_error("no display available");
        log_->record("start " + name_, +1);
        capturing_ = true;
        for (int i = 0; i < frames_; ++i)
            handler(colourBars(width_, height_, i), 33u * static_cast<unsigned>(i));
    }

    void stop() override {
        if (!capturing_) return;
        capturing_ = false;
        log_->record("stop " + name_, -1);
    }

  private:
    std::shared_ptr<FakeCaptureLog> log_;
    std::string name_;
    int width_, height_, frames_;
    bool fails_;
    bool capturing_ = false;
};

}  // namespace harrowlin::agent::testing
