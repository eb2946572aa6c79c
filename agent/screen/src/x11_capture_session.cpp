/*
 * Runs one X11 screen capture on its own thread. run() loops: it reads the server's change events,
 * follows display layout changes, gathers damage and pointer moves, and takes a picture when
 * something changed and pacing allows. It then sleeps on the X connection and a wake event until
 * the next deadline. capture() turns the damage plan into a PixelBuffer, lending a grabber segment
 * or copying it, drawing the cursor and scaling when the layout shrinks the display. deliver() and
 * sleepUntil() are where the thread meets stop and key-frame requests, through the mutex-guarded
 * stopping flag and handler.
 */
#include "x11_capture_session.h"

#include <libyuv/scale_argb.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace harrowlin::agent {
namespace {

using capture::Rect;

void nameThisThread() {
    pthread_setname_np(pthread_self(), "capture");
}

}  // namespace

X11FrameSource::Session::~Session() {
    // Segments are dropped before the display's objects go, while the connection is still held.
    grabber.dropSegments();
    if (display) {
        xcb_connection_t* c = display->connection();
        damageReports.destroy(c);
        // XCB only queues the destroy requests; the flush sends them to the server.
        xcb_flush(c);
    }
}

bool X11FrameSource::Session::takeDisplay(const x11::DisplayGeometry& chosen) {
    captureThread.check("capture thread");
    // take returns false when neither the monitor rectangle nor the fitted size changed, so the
    // grabber and the damage state are kept as they are.
    if (!layout.take(chosen)) return false;
    // Segments still lent to pictures go when those are let go.
    grabber.dropAll();
    damage.restart();
    // Published through atomics so other threads can read the current picture size.
    captured->width = layout.size.width;
    captured->height = layout.size.height;
    return true;
}

void X11FrameSource::Session::followLayout() {
    captureThread.check("capture thread");
    const auto chosen = chooseDisplay();
    if (!chosen) {
        // Logged only on the change from available to unavailable, not at every later layout check
        // while waiting.
        if (layout.available) log.error("no display available; capture waits for one");
        layout.available = false;
        // Frees the grabbed memory while there is nothing to capture.
        grabber.dropSegments();
        return;
    }
    if (takeDisplay(*chosen))
        log.info("display changed; capturing " + std::to_string(layout.size.width) + "x" +
                 std::to_string(layout.size.height));
}

bool X11FrameSource::Session::sleepUntil(Clock::time_point deadline, bool watchX) {
    captureThread.check("capture thread");
    // An event XCB has already queued does not make the socket readable, so it would otherwise
    // sleep until the deadline; it is kept for the next read.
    if (watchX && events.takeQueued(display->connection())) return true;
    pollfd fds[2] = {{wakeEvent.fd(), POLLIN, 0},
                     {xcb_get_file_descriptor(display->connection()), POLLIN, 0}};
    // Clamped so a deadline already passed polls without blocking. For example, 1.25 s left gives
    // seconds 1 and nanoseconds 250000000.
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    // With watchX false only the wake fd is polled (nfds 1). EINTR counts as an ordinary wake-up
    // rather than an error.
    if (::ppoll(fds, watchX ? 2 : 1, &timeout, nullptr) < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "ppoll");
    // Cleared so the same signal does not end the next sleep at once.
    if ((fds[0].revents & POLLIN) != 0) wakeEvent.clear();
    std::lock_guard lock(mutex);
    return !stopping;
}

X11FrameSource::Session::Frame X11FrameSource::Session::capture(bool keyFrame) {
    captureThread.check("capture thread");
    const Rect& area = layout.area;
    const std::optional<Rect> cursorNow = cursor.onArea(area);
    // The damage tracker can demand a whole picture (after a layout change or a failed read), and
    // that is sent as a key frame.
    keyFrame = keyFrame || damage.wholeNeeded;
    const capture::DamageTracker::Plan plan =
        damage.take(keyFrame, layout.scaled, layout.bounds(), cursorNow);
    if (keyFrame) {
        std::lock_guard lock(mutex);
        // Cleared under the mutex because requestKeyFrame sets it from other threads; a request
        // arriving after this point is seen on the next loop.
        keyFrameRequested = false;
    }

    capture::Grabber::Read read = grabber.read(
        plan.rects, area, plan.whole && !layout.scaled && damage.tracking, pacing.frameInterval);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(read.at.time_since_epoch());
    // Records the server's read time, which the pacing uses to time the next key frame.
    if (keyFrame) pacing.lastKeyFrame = read.at;

    // The cursor goes into the tiles before any scaling, so the scaled picture carries it too;
    // cursorDrawn records where it was drawn for the damage tracker.
    if (cursorNow) cursor.draw(read.tiles, area, *cursorNow);
    damage.cursorDrawn = cursorNow;

    if (layout.scaled) {
        // The scaled path reads the whole area as tiles[0] and box-filters it down to layout.size
        // in a picture from the grabber.
        auto picture = grabber.freeScaledPicture(layout.size);
        libyuv::ARGBScale(read.tiles[0].data, read.tiles[0].stride, area.width, area.height,
                          picture->data(), picture->stride(), picture->width, picture->height,
                          libyuv::kFilterBox);
        picture->keyFrame = keyFrame;
        return {std::move(picture), static_cast<std::uint64_t>(millis.count())};
    }

    auto picture = std::make_shared<PixelBuffer>();
    picture->width = static_cast<int>(layout.size.width);
    picture->height = static_cast<int>(layout.size.height);
    picture->partial = !plan.whole;
    picture->keyFrame = keyFrame;
    if (read.lent) {
        // The picture shares the grabber's segment instead of copying it.
        picture->storage = read.segment;
    } else {
        // Every segment is held (a consumer keeps pictures): this one gets bytes of its own.
        const std::uint8_t* from = read.segment->image.data();
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(read.bytes);
        std::memcpy(bytes->data(), from, read.bytes);
        // Each tile keeps its offset from the segment start, now measured from the new buffer.
        for (auto& t : read.tiles) t.data = bytes->data() + (t.data - from);
        picture->storage = std::move(bytes);
    }
    picture->tiles = std::move(read.tiles);
    return {std::move(picture), static_cast<std::uint64_t>(millis.count())};
}

bool X11FrameSource::Session::deliver(Frame frame) {
    captureThread.check("capture thread");
    Handler call;
    {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        // The handler is copied under the lock and called outside it, so requestStop never waits
        // on a slow handler.
        call = handler;
    }
    if (call) call(std::move(frame.picture), frame.millis);
    return true;
}

void X11FrameSource::Session::run() {
    captureThread.bind();
    nameThisThread();
    // Without XInput raw motion (opcode 0) but with a cursor, the pointer is treated as moving on
    // every loop; pointerQueryDue limits how often it is read.
    const bool pollPointer = events.inputOpcode == 0 && cursor.watched;
    auto now = Clock::now();
    pacing.begin(now);
    bool dirty = true;                    // the first picture goes out at once
    bool motionPending = cursor.watched;  // where the pointer is is not known yet
    bool layoutChanged = false;
    bool readFailing = false;  // logged once until a read succeeds again
    try {
        for (;;) {
            const capture::ChangeEvents::Seen seen = events.read(*display);
            now = Clock::now();
            // The layout is looked at on a RandR event, after a failed read, or when the periodic
            // check is due.
            if (seen.layout || layoutChanged || pacing.layoutCheckDue(now)) {
                followLayout();
                layoutChanged = false;
                pacing.layoutChecked(now);
            }
            if (seen.damaged) {
                // The damage is emptied also while no display is there to capture.
                const auto drawn = damageReports.fetch(display->connection());
                if (layout.available && damage.add(drawn, layout.area)) dirty = true;
            }
            // Without damage tracking, or when a whole picture is wanted, every due frame is
            // taken.
            if (!damage.tracking || damage.wholeNeeded) dirty = true;
            if (seen.cursorShape) {
                cursor.fetch(*display);
                // A new cursor image matters only while the cursor is over the captured area.
                if (cursor.onArea(layout.area)) damage.cursorChanged = dirty = true;
            }
            motionPending |= seen.motion || pollPointer;
            now = Clock::now();
            // The pointer is read at most once a frame, however fast it moves.
            if (motionPending && pacing.pointerQueryDue(now)) {
                if (cursor.query(*display, layout.area)) damage.cursorChanged = dirty = true;
                motionPending = false;
                pacing.pointerQueried(now);
            }
            // Due either by the pacing's key-frame interval or by a pending requestKeyFrame.
            const bool keyFrameDue = pacing.keyFrameDue(now, keyFrameWanted());
            dirty |= keyFrameDue;

            // frameDue keeps pictures at least one frame interval apart.
            if (layout.available && dirty && pacing.frameDue(now)) {
                Frame frame;
                try {
                    frame = capture(keyFrameDue);
                } catch (const std::system_error& e) {
                    // Only X protocol errors are recovered from; anything else reaches the outer
                    // catch and ends the thread.
                    if (e.code().category() != x11::protocolErrorCategory()) throw;
                    // The screen changed under the read (smaller, or the display gone):
                    // look at the displays again, and read whole pictures from there.
                    if (!readFailing)
                        log.error(std::string("reading the display failed (") + e.what() +
                                  "); looking at the displays again");
                    readFailing = true;
                    layoutChanged = true;
                    damage.wholeNeeded = true;
                    pacing.readFailed(now);
                    // Skips the sleep, so the next loop looks at the layout at once.
                    continue;
                }
                readFailing = false;
                // False means a stop was requested, and the thread ends.
                if (!deliver(std::move(frame))) return;
                dirty = false;
                pacing.frameTaken(now);
                // Loops without sleeping, so events that arrived during the capture are read now.
                continue;
            }
            // The deadline depends on whether a display is there, a picture is pending and a
            // pointer read is pending.
            const auto deadline = pacing.deadline(layout.available, dirty, motionPending);
            // Events matter only while nothing is due; otherwise they are read at the deadline.
            if (!sleepUntil(deadline, !(layout.available && dirty) && !motionPending)) return;
        }
    } catch (const std::exception& e) {
        // Any other failure ends the capture thread after logging; nothing here restarts it.
        log.error(std::string("capture stopped: ") + e.what());
    }
}

}  // namespace harrowlin::agent
