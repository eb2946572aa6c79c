#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/screen/frame_source.h"

namespace harrowlin::agent {

// Errors of domain "harrowlin.capture"; code 1 is "no display available".
const std::error_category& captureErrorCategory();
inline constexpr int kNoDisplayAvailable = 1;

// Captures one X11 display (a RandR monitor) at a size fitted under the caller's caps, in BGRA,
// with the cursor drawn in, at most fps frames a second.
//
// Pictures are read through MIT-SHM into a small ring of shared memory segments that the pictures
// lend to their consumer, so that the next picture is read while the consumer still converts this
// one and no pixel is copied on the way. XDamage and the pointer tell what changed: only the
// changed rectangles (and the cursor's old and new place) are read, and the picture is partial. A
// whole picture, marked as a key frame, is read at start, after a change of size, on request and
// once per keyFrameInterval, a little before the interval has passed, so that key frames are never
// further apart than the interval, also on a static screen, which yields nothing else.
//
// The source follows RandR: when the display's rectangle changes, pictures continue at its new
// size; when the display goes away, the main display is taken as at start; with no display at all
// the source waits for one. A server without RandR 1.5 is captured as one display, its root
// window.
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
                   std::chrono::milliseconds keyFrameInterval = std::chrono::seconds(2));
    ~X11FrameSource() override;

    // Opens the display, chooses the monitor (an unknown id falls back to the main display, with a
    // log line), and starts the capture thread. Throws std::system_error: "no display available"
    // (captureErrorCategory) when there is no monitor, the X error otherwise. The handler runs on
    // the capture thread; the first frame follows at once.
    void start(Handler handler) override;
    // Ends the capture thread and releases the capture; no handler call runs after it returns.
    // Called from inside the handler it only asks the thread to end.
    void stop() override;
    // Wakes the capture for a whole picture marked as a key frame.
    void requestKeyFrame() override;

    // The size of the pictures delivered lately (the start's, then each change's); 0 x 0 before.
    std::int64_t capturedWidth() const;
    std::int64_t capturedHeight() const;

    // The capture size for a display of displayWidth x displayHeight pixels: scaled down (never
    // up) to fit the caps that are present and positive, each side at least 2 and even.
    static Size fittedSize(std::int64_t displayWidth, std::int64_t displayHeight,
                           std::optional<std::int64_t> maxWidth,
                           std::optional<std::int64_t> maxHeight);

  private:
    struct Session;       // one open capture, shared with its capture thread
    struct CapturedSize;  // shared with the capture thread, which updates it
    struct State;         // the capture under way and the size it delivers

    const std::optional<std::int64_t> maxWidth_;
    const std::optional<std::int64_t> maxHeight_;
    const std::optional<std::uint32_t> displayID_;
    const std::int64_t fps_;
    const std::string displayName_;
    const std::chrono::milliseconds keyFrameInterval_;
    const AgentLog log_{"capture"};
    const std::unique_ptr<State> state_;
};

}  // namespace harrowlin::agent
