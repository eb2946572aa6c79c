#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/screen/frame_source.h"

namespace harrowlin::agent {

// Errors of domain "harrowlin.capture"; code 1 is "no display available".
const std::error_category& captureErrorCategory();
inline constexpr int kNoDisplayAvailable = 1;

// Captures one X11 display (a RandR monitor) at a size fitted under the caller's caps, in BGRA,
// with the cursor drawn in, at most fps frames a second. Frames are read through MIT-SHM; XDamage
// and the pointer tell when the picture changed, so a static screen yields one frame per
// idleFrameInterval only (the encoder's key-frame interval, so that a viewer who joins late still
// gets a key frame soon).
class X11FrameSource : public FrameSource {
  public:
    struct Size {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const Size&) const = default;
    };

    // displayID absent means the main display. fps is raised to at least 1. displayName names the
    // X display; empty means $DISPLAY.
    X11FrameSource(std::optional<std::int64_t> maxWidth, std::optional<std::int64_t> maxHeight,
                   std::optional<std::uint32_t> displayID, std::int64_t fps,
                   std::string displayName = {},
                   std::chrono::milliseconds idleFrameInterval = std::chrono::seconds(2));
    ~X11FrameSource() override;

    // Opens the display, chooses the monitor (an unknown id falls back to the main display, with a
    // log line), and starts the capture thread. Throws std::system_error: "no display available"
    // (captureErrorCategory) when there is no monitor, the X error otherwise. The handler runs on
    // the capture thread; the first frame follows at once.
    void start(Handler handler) override;
    // Ends the capture thread and releases the capture; no handler call runs after it returns.
    // Called from inside the handler it only asks the thread to end.
    void stop() override;

    // The size chosen at the last start; 0 x 0 before.
    std::int64_t capturedWidth() const { return capturedWidth_.load(); }
    std::int64_t capturedHeight() const { return capturedHeight_.load(); }

    // The capture size for a display of displayWidth x displayHeight pixels: scaled down (never
    // up) to fit the caps that are present and positive, each side at least 2 and even.
    static Size fittedSize(std::int64_t displayWidth, std::int64_t displayHeight,
                           std::optional<std::int64_t> maxWidth,
                           std::optional<std::int64_t> maxHeight);

    struct Session;  // one open capture, shared with its capture thread

  private:
    const std::optional<std::int64_t> maxWidth_;
    const std::optional<std::int64_t> maxHeight_;
    const std::optional<std::uint32_t> displayID_;
    const std::int64_t fps_;
    const std::string displayName_;
    const std::chrono::milliseconds idleFrameInterval_;
    const AgentLog log_{"capture"};

    std::atomic<std::int64_t> capturedWidth_{0};
    std::atomic<std::int64_t> capturedHeight_{0};

    std::mutex mutex_;  // guards session_ and thread_
    std::shared_ptr<Session> session_;
    std::thread thread_;
};

}  // namespace harrowlin::agent
