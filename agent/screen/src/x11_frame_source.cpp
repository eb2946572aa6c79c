#include "harrowlin/screen/x11_frame_source.h"

#include <libyuv/scale_argb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "harrowlin/x11/x11_display.h"
#include "shm_image.h"

namespace harrowlin::agent {
namespace {

using Clock = std::chrono::steady_clock;

class CaptureErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "harrowlin.capture"; }
    std::string message(int code) const override {
        return code == kNoDisplayAvailable ? "no display available"
                                           : "capture error " + std::to_string(code);
    }
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool intersects(const Rect& o) const {
        return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
};

// The cursor as XFixes hands it out: premultiplied ARGB, one 32-bit word per pixel.
struct CursorImage {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<std::uint32_t> pixels;
};

// Blends the cursor, its hot spot at (hotX, hotY) of the image, over BGRX pixels.
void drawCursor(const CursorImage& cursor, int hotX, int hotY, std::uint8_t* image, int width,
                int height, int stride) {
    const int left = hotX - cursor.xhot, top = hotY - cursor.yhot;
    for (int cy = std::max(0, -top); cy < cursor.height && top + cy < height; ++cy) {
        std::uint8_t* row = image + static_cast<std::ptrdiff_t>(top + cy) * stride;
        for (int cx = std::max(0, -left); cx < cursor.width && left + cx < width; ++cx) {
            const std::uint32_t p = cursor.pixels[static_cast<std::size_t>(cy * cursor.width + cx)];
            const unsigned alpha = p >> 24;
            if (alpha == 0) continue;
            std::uint8_t* d = row + static_cast<std::ptrdiff_t>(left + cx) * 4;
            const unsigned keep = 255 - alpha;
            d[0] = static_cast<std::uint8_t>((p & 0xFF) + (d[0] * keep + 127) / 255);
            d[1] = static_cast<std::uint8_t>(((p >> 8) & 0xFF) + (d[1] * keep + 127) / 255);
            d[2] = static_cast<std::uint8_t>(((p >> 16) & 0xFF) + (d[2] * keep + 127) / 255);
        }
    }
}

void nameThisThread() {
    pthread_setname_np(pthread_self(), "capture");
}

}  // namespace

const std::error_category& captureErrorCategory() {
    static const CaptureErrorCategory category;
    return category;
}

X11FrameSource::Size X11FrameSource::fittedSize(std::int64_t displayWidth,
                                                std::int64_t displayHeight,
                                                std::optional<std::int64_t> maxWidth,
                                                std::optional<std::int64_t> maxHeight) {
    if (displayWidth < 1 || displayHeight < 1) return {2, 2};
    const double w = static_cast<double>(displayWidth), h = static_cast<double>(displayHeight);
    double scale = 1.0;
    if (maxWidth && *maxWidth >= 1) scale = std::min(static_cast<double>(*maxWidth) / w, 1.0);
    if (maxHeight && *maxHeight >= 1 && static_cast<double>(*maxHeight) / h < scale)
        scale = static_cast<double>(*maxHeight) / h;
    Size size{displayWidth, displayHeight};
    if (scale < 1.0)
        size = {static_cast<std::int64_t>(std::round(scale * w)),
                static_cast<std::int64_t>(std::round(scale * h))};
    size.width = std::max<std::int64_t>(size.width, 2) & ~std::int64_t{1};
    size.height = std::max<std::int64_t>(size.height, 2) & ~std::int64_t{1};
    return size;
}

// Everything one capture holds. The capture thread owns the X work; start and stop meet it only
// through mutex, handler, stopping and stopEvent.
struct X11FrameSource::Session {
    AgentLog log{"capture"};
    std::unique_ptr<x11::X11Display> display;  // declared first: closed last
    Rect monitor;
    Size size;            // delivered picture size
    bool scaled = false;  // else the picture is the monitor's top-left corner of that size
    std::unique_ptr<ShmImage> image;
    std::chrono::microseconds frameInterval{};
    std::chrono::milliseconds idleFrameInterval{};

    xcb_damage_damage_t damage = XCB_NONE;
    std::uint8_t damageNotify = 0;  // event codes; 0 when the extension is missing
    std::uint8_t cursorNotify = 0;
    std::uint8_t inputOpcode =
        0;  // XInput 2 raw motion tells when the pointer moves; else it is polled
    CursorImage cursor;
    int pointerX = -100000, pointerY = -100000;
    xcb_generic_event_t* queuedEvent = nullptr;  // taken from XCB's queue before sleeping

    // Pictures handed out earlier, reused once no one else holds them.
    std::vector<std::shared_ptr<PixelBuffer>> pool;

    std::mutex mutex;  // guards handler and stopping
    Handler handler;
    bool stopping = false;
    int stopEvent = -1;  // an eventfd that stop() signals to wake the thread

    Session() {
        stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopEvent < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }

    ~Session() {
        std::free(queuedEvent);
        image.reset();
        if (damage != XCB_NONE && display) {
            xcb_damage_destroy(display->connection(), damage);
            xcb_flush(display->connection());
        }
        ::close(stopEvent);
    }

    void requestStop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            handler = nullptr;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written =
            ::write(stopEvent, &one, sizeof one);  // cannot fail short of a full counter
    }

    Rect cursorRect(int px, int py) const {
        return {px - cursor.xhot, py - cursor.yhot, cursor.width, cursor.height};
    }

    void fetchCursor() {
        xcb_connection_t* c = display->connection();
        xcb_generic_error_t* error = nullptr;
        auto reply = x11::checkedReply(
            c, xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error), &error,
            "xcb_xfixes_get_cursor_image");
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
        cursor.width = reply->width;
        cursor.height = reply->height;
        cursor.xhot = reply->xhot;
        cursor.yhot = reply->yhot;
        cursor.pixels.assign(pixels,
                             pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
    }

    // Asks the server to report drawing (XDamage), cursor changes (XFixes) and pointer motion
    // (XInput 2); whatever is missing is made up for by polling.
    void watchChanges() {
        xcb_connection_t* c = display->connection();
        xcb_generic_error_t* error = nullptr;
        if (display->hasExtension(xcb_damage_id) && display->hasExtension(xcb_xfixes_id)) {
            // XDamage works on XFixes regions; both want their version asked before use.
            x11::checkedReply(
                c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error),
                &error, "xcb_xfixes_query_version");
            x11::checkedReply(
                c, xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &error),
                &error, "xcb_damage_query_version");
            damage = xcb_generate_id(c);
            x11::checkRequest(c,
                              xcb_damage_create_checked(c, damage, display->root(),
                                                        XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX),
                              "xcb_damage_create");
            damageNotify = static_cast<std::uint8_t>(
                xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
        }
        if (display->hasExtension(xcb_xfixes_id)) {
            if (damage == XCB_NONE)
                x11::checkedReply(
                    c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error),
                    &error, "xcb_xfixes_query_version");
            x11::checkRequest(c,
                              xcb_xfixes_select_cursor_input_checked(
                                  c, display->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR),
                              "xcb_xfixes_select_cursor_input");
            cursorNotify = static_cast<std::uint8_t>(
                xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY);
            fetchCursor();
        }

        if (cursorNotify != 0 && display->hasExtension(xcb_input_id)) {
            // Raw motion of every device reaches the root window whoever has the focus or a grab.
            auto version =
                xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), &error);
            const bool haveXI2 = version != nullptr && version->major_version >= 2;
            std::free(version);
            std::free(error);
            error = nullptr;
            if (haveXI2) {
                struct {
                    xcb_input_event_mask_t head;
                    std::uint32_t bits;
                } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
                x11::checkRequest(
                    c, xcb_input_xi_select_events_checked(c, display->root(), 1, &mask.head),
                    "xcb_input_xi_select_events");
                inputOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
            }
        }
    }

    // Reads the pointer; true when the cursor moved on, off or over the monitor.
    bool queryPointer() {
        xcb_connection_t* c = display->connection();
        xcb_generic_error_t* error = nullptr;
        auto pointer = x11::checkedReply(
            c, xcb_query_pointer_reply(c, xcb_query_pointer(c, display->root()), &error), &error,
            "xcb_query_pointer");
        if (pointer->root_x == pointerX && pointer->root_y == pointerY) return false;
        const bool seen = cursorRect(pointerX, pointerY).intersects(monitor) ||
                          cursorRect(pointer->root_x, pointer->root_y).intersects(monitor);
        pointerX = pointer->root_x;
        pointerY = pointer->root_y;
        return seen;
    }

    struct Events {
        bool damaged = false;      // drawing touched the monitor
        bool cursorShape = false;  // the cursor image changed
        bool motion = false;       // the pointer moved somewhere
    };

    // Takes every event that has arrived, without waiting.
    Events readEvents() {
        xcb_connection_t* c = display->connection();
        Events events;
        xcb_generic_event_t* event = queuedEvent;
        queuedEvent = nullptr;
        for (; event != nullptr || (event = xcb_poll_for_event(c)) != nullptr; event = nullptr) {
            const std::uint8_t type = event->response_type & 0x7F;
            if (damageNotify != 0 && type == damageNotify) {
                const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                events.damaged |=
                    Rect{notify->area.x, notify->area.y, notify->area.width, notify->area.height}
                        .intersects(monitor);
            } else if (cursorNotify != 0 && type == cursorNotify) {
                events.cursorShape = true;
            } else if (type == XCB_GE_GENERIC &&
                       reinterpret_cast<const xcb_ge_generic_event_t*>(event)->extension ==
                           inputOpcode) {
                events.motion = true;
            }
            std::free(event);
        }
        if (int code = xcb_connection_has_error(c))
            throw std::system_error(code, x11::connectionErrorCategory(),
                                    "X connection of " + display->displayName());
        return events;
    }

    // Sleeps until deadline, stop, or (when watchX) an event from the server. False once stopped.
    bool sleepUntil(Clock::time_point deadline, bool watchX) {
        if (watchX && (queuedEvent = xcb_poll_for_queued_event(display->connection())) != nullptr)
            return true;
        pollfd fds[2] = {{stopEvent, POLLIN, 0},
                         {xcb_get_file_descriptor(display->connection()), POLLIN, 0}};
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        if (::ppoll(fds, watchX ? 2 : 1, &timeout, nullptr) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "ppoll");
        return (fds[0].revents & POLLIN) == 0;
    }

    std::shared_ptr<PixelBuffer> freePicture() {
        for (auto& picture : pool) {
            if (picture.use_count() == 1) {
                // Pairs with the release in the last other owner's reference drop, so its reads
                // of the old picture happen before our writes.
                std::atomic_thread_fence(std::memory_order_acquire);
                return picture;
            }
        }
        auto picture =
            PixelBuffer::make(static_cast<int>(size.width), static_cast<int>(size.height));
        if (pool.size() < 4) pool.push_back(picture);
        return picture;
    }

    struct Frame {
        std::shared_ptr<PixelBuffer> picture;
        std::uint64_t millis = 0;  // when the server had read the pixels, on the monotonic clock
    };

    Frame capture() {
        // Clear the damage before reading, so that drawing after this point is reported again.
        if (damage != XCB_NONE)
            xcb_damage_subtract(display->connection(), damage, XCB_NONE, XCB_NONE);
        image->grab(monitor.x, monitor.y);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
        if (cursorNotify != 0)
            drawCursor(cursor, pointerX - monitor.x, pointerY - monitor.y, image->data(),
                       image->width(), image->height(), image->stride());
        auto picture = freePicture();
        if (scaled) {
            libyuv::ARGBScale(image->data(), image->stride(), image->width(), image->height(),
                              picture->bytes.data(), picture->stride, picture->width,
                              picture->height, libyuv::kFilterBox);
        } else {
            std::memcpy(picture->bytes.data(), image->data(), picture->bytes.size());
        }
        return {std::move(picture), static_cast<std::uint64_t>(millis.count())};
    }

    // Hands the frame to the handler; false once stopped.
    bool deliver(Frame frame) {
        Handler call;
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
            call = handler;
        }
        if (call) call(std::move(frame.picture), frame.millis);
        return true;
    }

    // The capture thread. A picture is taken when the monitor's content or the cursor over it
    // changed, or when idleFrameInterval passed without one, and never sooner than frameInterval
    // after the last. In between the thread sleeps on the X connection.
    void run() {
        nameThisThread();
        const bool pollPointer = inputOpcode == 0 && cursorNotify != 0;
        auto now = Clock::now();
        auto nextFrame = now, nextPointerQuery = now, lastFrame = now;
        bool dirty = true;                       // the first picture goes out at once
        bool motionPending = cursorNotify != 0;  // where the pointer is is not known yet
        try {
            for (;;) {
                const Events events = readEvents();
                dirty |=
                    events.damaged || damageNotify == 0;  // without XDamage every frame may differ
                if (events.cursorShape) {
                    fetchCursor();
                    dirty |= cursorRect(pointerX, pointerY).intersects(monitor);
                }
                motionPending |= events.motion || pollPointer;
                now = Clock::now();
                // The pointer is read at most once a frame, however fast it moves.
                if (motionPending && now >= nextPointerQuery) {
                    dirty |= queryPointer();
                    motionPending = false;
                    nextPointerQuery = now + frameInterval;
                }
                if (now - lastFrame >= idleFrameInterval) dirty = true;

                if (dirty && now >= nextFrame) {
                    if (!deliver(capture())) return;
                    dirty = false;
                    lastFrame = now;
                    nextFrame = std::max(nextFrame, now) + frameInterval;
                    continue;
                }
                auto deadline = lastFrame + idleFrameInterval;
                if (dirty) deadline = std::min(deadline, nextFrame);
                if (motionPending) deadline = std::min(deadline, nextPointerQuery);
                // Events matter only while nothing is due; otherwise they are read at the deadline.
                if (!sleepUntil(deadline, !dirty && !motionPending)) return;
            }
        } catch (const std::exception& e) {
            log.error(std::string("capture stopped: ") + e.what());
        }
    }
};

X11FrameSource::X11FrameSource(std::optional<std::int64_t> maxWidth,
                               std::optional<std::int64_t> maxHeight,
                               std::optional<std::uint32_t> displayID, std::int64_t fps,
                               std::string displayName, std::chrono::milliseconds idleFrameInterval)
    : maxWidth_(maxWidth),
      maxHeight_(maxHeight),
      displayID_(displayID),
      fps_(std::max<std::int64_t>(fps, 1)),
      displayName_(std::move(displayName)),
      idleFrameInterval_(idleFrameInterval) {}

X11FrameSource::~X11FrameSource() {
    stop();
}

void X11FrameSource::start(Handler handler) {
    stop();  // one capture at a time

    auto session = std::make_shared<Session>();
    session->display = std::make_unique<x11::X11Display>(displayName_);
    const x11::X11Display& display = *session->display;

    const auto displays = display.displays();
    std::optional<x11::DisplayGeometry> chosen;
    if (displayID_) {
        chosen = x11::displayWithId(displays, *displayID_);
        if (!chosen)
            log_.error("displayID " + std::to_string(*displayID_) + " not found among " +
                       std::to_string(displays.size()) + " displays; falling back to primary");
    }
    if (!chosen) chosen = x11::mainDisplay(displays);
    if (!chosen) throw std::system_error(kNoDisplayAvailable, captureErrorCategory());

    session->monitor = {chosen->x, chosen->y, chosen->width, chosen->height};
    session->size = fittedSize(chosen->width, chosen->height, maxWidth_, maxHeight_);
    // Only shrinking scales; rounding a side down to even crops its last pixel instead.
    session->scaled =
        session->size != fittedSize(chosen->width, chosen->height, std::nullopt, std::nullopt);
    session->image =
        session->scaled ? std::make_unique<ShmImage>(display, chosen->width, chosen->height)
                        : std::make_unique<ShmImage>(display, static_cast<int>(session->size.width),
                                                     static_cast<int>(session->size.height));
    session->frameInterval = std::chrono::microseconds(1'000'000 / fps_);
    session->idleFrameInterval = idleFrameInterval_;

    session->watchChanges();

    capturedWidth_ = session->size.width;
    capturedHeight_ = session->size.height;
    session->handler = std::move(handler);
    log_.info("X11 MIT-SHM stream started " + std::to_string(session->size.width) + "x" +
              std::to_string(session->size.height));

    std::lock_guard lock(mutex_);
    session_ = session;
    thread_ = std::thread([session] { session->run(); });
}

void X11FrameSource::stop() {
    std::shared_ptr<Session> session;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        session = std::move(session_);
        thread = std::move(thread_);
    }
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
