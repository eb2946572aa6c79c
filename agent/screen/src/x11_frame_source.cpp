/*
 * Sets up and tears down an X11 screen capture. start builds a Session around a new X connection,
 * copies the size limits, display choice and frame and key-frame intervals into it, picks a
 * display and takes a first shared memory segment, then hands the session to a capture thread. The
 * State object holds the running session and thread under its mutex, so requestKeyFrame and stop
 * can reach them from other threads. Each start first stops the capture before it. fittedSize
 * works out the delivered picture size from a display's size and the optional limits.
 */
#include "harrowlin/screen/x11_frame_source.h"

#include <algorithm>
#include <cmath>

#include "x11_capture_session.h"

namespace harrowlin::agent {
namespace {

// Only kNoDisplayAvailable has its own text; any other code reads as "capture error N".
class CaptureErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "harrowlin.capture"; }
    std::string message(int code) const override {
        return code == kNoDisplayAvailable ? "no display available"
                                           : "capture error " + std::to_string(code);
    }
};

}  // namespace

// A single function-local instance, so error codes made with it compare equal by category.
const std::error_category& captureErrorCategory() {
    static const CaptureErrorCategory category;
    return category;
}

X11FrameSource::Size X11FrameSource::fittedSize(std::int64_t displayWidth,
                                                std::int64_t displayHeight,
                                                std::optional<std::int64_t> maxWidth,
                                                std::optional<std::int64_t> maxHeight) {
    // A display with no width or height still yields the smallest even picture.
    if (displayWidth < 1 || displayHeight < 1) return {2, 2};
    const double w = static_cast<double>(displayWidth), h = static_cast<double>(displayHeight);
    double scale = 1.0;
    // A limit below 1 is ignored, and the scale is capped at 1, so a limit larger than the display
    // leaves the picture at full size.
    if (maxWidth && *maxWidth >= 1) scale = std::min(static_cast<double>(*maxWidth) / w, 1.0);
    // The tighter limit wins. For example, a 1920x1080 display with limits 1280 and 1280 gets
    // 1280/1920 ≈ 0.667 from the width; 1280/1080 is larger, so the picture is 1280x720.
    if (maxHeight && *maxHeight >= 1 && static_cast<double>(*maxHeight) / h < scale)
        scale = static_cast<double>(*maxHeight) / h;
    Size size{displayWidth, displayHeight};
    if (scale < 1.0)
        size = {static_cast<std::int64_t>(std::round(scale * w)),
                static_cast<std::int64_t>(std::round(scale * h))};
    // Each side is made at least 2 and rounded down to even, so an unscaled 1366x767 display gives
    // 1366x766.
    size.width = std::max<std::int64_t>(size.width, 2) & ~std::int64_t{1};
    size.height = std::max<std::int64_t>(size.height, 2) & ~std::int64_t{1};
    return size;
}

// fps is clamped to at least 1, so the division in start never divides by zero.
X11FrameSource::X11FrameSource(std::optional<std::int64_t> maxWidth,
                               std::optional<std::int64_t> maxHeight,
                               std::optional<std::uint32_t> displayID, std::int64_t fps,
                               std::string displayName, std::chrono::milliseconds keyFrameInterval)
    : maxWidth_(maxWidth),
      maxHeight_(maxHeight),
      displayID_(displayID),
      fps_(std::max<std::int64_t>(fps, 1)),
      displayName_(std::move(displayName)),
      keyFrameInterval_(keyFrameInterval),
      state_(std::make_unique<State>()) {}

// Stops any running capture before state_ is destroyed.
X11FrameSource::~X11FrameSource() {
    stop();
}

// captured is shared with every session, so the size can be read atomically while a capture thread
// writes it.
std::int64_t X11FrameSource::capturedWidth() const {
    return state_->captured->width.load();
}

std::int64_t X11FrameSource::capturedHeight() const {
    return state_->captured->height.load();
}

void X11FrameSource::start(Handler handler) {
    stop();  // one capture at a time

    auto session = std::make_shared<Session>(std::make_shared<x11::X11Display>(displayName_));
    session->layout.maxWidth = maxWidth_;
    session->layout.maxHeight = maxHeight_;
    session->layout.displayID = displayID_;
    session->captured = state_->captured;
    // The interval comes from integer division: 30 fps gives 33,333 µs.
    session->pacing.frameInterval = std::chrono::microseconds(1'000'000 / fps_);
    session->pacing.keyFrameInterval = keyFrameInterval_;

    // With no display, start throws before any thread exists; the session and its connection go
    // with the local pointer.
    const auto chosen = session->chooseDisplay();
    if (!chosen) throw std::system_error(kNoDisplayAvailable, captureErrorCategory());
    session->takeDisplay(*chosen);
    // The first segment now, so that a display without MIT-SHM fails the start.
    session->grabber.freeSegment(session->layout.area);
    session->events.watch(*session->display, session->damageReports, session->damage,
                          session->cursor);

    // The handler is set before the session is published and the thread started, so run always
    // sees it.
    session->handler = std::move(handler);
    log_.info("X11 MIT-SHM stream started " + std::to_string(session->layout.size.width) + "x" +
              std::to_string(session->layout.size.height));

    // Session and thread are published together under the lock. The lambda holds its own
    // reference, so the session lives as long as the thread does.
    std::lock_guard lock(state_->mutex);
    state_->session = session;
    state_->thread = std::thread([session] { session->run(); });
}

// Does nothing when no capture is running.
void X11FrameSource::requestKeyFrame() {
    std::lock_guard lock(state_->mutex);
    if (state_->session) state_->session->requestKeyFrame();
}

void X11FrameSource::stop() {
    std::shared_ptr<Session> session;
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        session = std::move(state_->session);
        thread = std::move(state_->thread);
    }
    // The session is told to stop before the join, since the thread only returns once it sees
    // that. A second stop finds nothing and returns below.
    if (session) session->requestStop();
    if (!thread.joinable()) return;
    // From inside the handler the thread cannot be joined; it ends on its own after the call and
    // frees the session it holds.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

}  // namespace harrowlin::agent
