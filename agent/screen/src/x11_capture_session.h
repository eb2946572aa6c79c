#pragma once

// The parts of X11FrameSource that only its sources see: one open capture and its thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_pacing.h"
#include "damage_tracker.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/core/wake_event.h"
#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/x11/x11_display.h"
#include "x11_change_events.h"
#include "x11_cursor.h"
#include "x11_damage.h"
#include "x11_display_layout.h"
#include "x11_grabber.h"

namespace harrowlin::agent {

// The size of the pictures delivered lately. The capture thread updates it when the display
// changes; it outlives the capture.
struct X11FrameSource::CapturedSize {
    std::atomic<std::int64_t> width{0};
    std::atomic<std::int64_t> height{0};
};

// Everything one capture holds: the capture thread and the parts it wires (layout, grabbing,
// cursor, damage tracking, change events, pacing), which only that thread uses once it runs.
// start, stop and requestKeyFrame meet it only through mutex, handler, stopping,
// keyFrameRequested and wakeEvent.
struct X11FrameSource::Session {
    using Clock = capture::Clock;

    explicit Session(std::shared_ptr<x11::X11Display> display)
        : display(std::move(display)), grabber(this->display) {}
    ~Session();

    AgentLog log{"capture"};
    std::shared_ptr<x11::X11Display> display;
    std::shared_ptr<CapturedSize> captured;

    capture::DisplayLayout layout;
    capture::Grabber grabber;
    capture::CursorTracker cursor;
    capture::X11DamageReports damageReports;
    capture::DamageTracker damage;
    capture::ChangeEvents events;
    capture::Pacing pacing;
    // Whoever uses the parts above: start() until the capture thread takes them over.
    OwningThread captureThread;

    std::mutex mutex;  // guards handler, stopping and keyFrameRequested
    Handler handler;
    bool stopping = false;
    bool keyFrameRequested = false;
    WakeEvent wakeEvent;  // what stop() and requestKeyFrame() signal

    void wake() { wakeEvent.signal(); }

    void requestStop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            handler = nullptr;
        }
        wake();
    }

    void requestKeyFrame() {
        {
            std::lock_guard lock(mutex);
            keyFrameRequested = true;
        }
        wake();
    }

    bool keyFrameWanted() {
        std::lock_guard lock(mutex);
        return keyFrameRequested;
    }

    std::optional<x11::DisplayGeometry> chooseDisplay() { return layout.choose(*display, log); }

    // Takes up the display's rectangle; true when the pictures change size or place. Pictures
    // after a change start whole.
    bool takeDisplay(const x11::DisplayGeometry& chosen);

    // Looks at the displays again after a RandR change or a failed read.
    void followLayout();

    // Sleeps until deadline, a wake-up, or (when watchX) an event from the server. False once
    // stopped.
    bool sleepUntil(Clock::time_point deadline, bool watchX);

    struct Frame {
        std::shared_ptr<PixelBuffer> picture;
        std::uint64_t millis = 0;  // when the server had read the pixels, on the monotonic clock
    };
    Frame capture(bool keyFrame);

    // Hands the frame to the handler; false once stopped.
    bool deliver(Frame frame);

    // The capture thread. A picture is taken when the captured area or the cursor over it
    // changed, or when a key frame is due, and never sooner than a frame interval after the last.
    // In between the thread sleeps on the X connection.
    void run();
};

struct X11FrameSource::State {
    const std::shared_ptr<CapturedSize> captured = std::make_shared<CapturedSize>();

    std::mutex mutex;  // guards session and thread
    std::shared_ptr<Session> session;
    std::thread thread;
};

}  // namespace harrowlin::agent
