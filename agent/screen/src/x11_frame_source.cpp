#include "harrowlin/screen/x11_frame_source.h"

#include <pthread.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <libyuv/scale_argb.h>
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
        return code == kNoDisplayAvailable ? "no display available" : "capture error " + std::to_string(code);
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
void drawCursor(const CursorImage& cursor, int hotX, int hotY, std::uint8_t* image, int width, int height, int stride) {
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

void nameThisThread() { pthread_setname_np(pthread_self(), "capture"); }

}  // namespace

const std::error_category& captureErrorCategory() {
    static const CaptureErrorCategory category;
    return category;
}

X11FrameSource::Size X11FrameSource::fittedSize(std::int64_t displayWidth, std::int64_t displayHeight,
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
        size = {static_cast<std::int64_t>(std::round(scale * w)), static_cast<std::int64_t>(std::round(scale * h))};
    size.width = std::max<std::int64_t>(size.width, 2) & ~std::int64_t{1};
    size.height = std::max<std::int64_t>(size.height, 2) & ~std::int64_t{1};
    return size;
}

// Everything one capture holds. The capture thread owns the X work; start and stop meet it only
// through mutex, handler and stopping.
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
    CursorImage cursor;
    int pointerX = -100000, pointerY = -100000;

    // Pictures handed out earlier, reused once no one else holds them.
    std::vector<std::shared_ptr<PixelBuffer>> pool;

    std::mutex mutex;  // guards handler and stopping
    std::condition_variable wake;
    Handler handler;
    bool stopping = false;

    ~Session() {
        image.reset();
        if (damage != XCB_NONE && display) {
            xcb_damage_destroy(display->connection(), damage);
            xcb_flush(display->connection());
        }
    }

    Rect cursorRect(int px, int py) const { return {px - cursor.xhot, py - cursor.yhot, cursor.width, cursor.height}; }

    void fetchCursor() {
        xcb_connection_t* c = display->connection();
        xcb_generic_error_t* error = nullptr;
        auto reply = x11::checkedReply(c, xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error),
                                       &error, "xcb_xfixes_get_cursor_image");
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
        cursor.width = reply->width;
        cursor.height = reply->height;
        cursor.xhot = reply->xhot;
        cursor.yhot = reply->yhot;
        cursor.pixels.assign(pixels, pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
    }

    // Reads what the server reported since the last tick; true when the monitor may look different.
    bool changedSinceLastTick() {
        xcb_connection_t* c = display->connection();
        bool changed = false, cursorShapeChanged = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const std::uint8_t type = event->response_type & 0x7F;
            if (damageNotify != 0 && type == damageNotify) {
                const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                changed |= Rect{notify->area.x, notify->area.y, notify->area.width, notify->area.height}.intersects(monitor);
            } else if (cursorNotify != 0 && type == cursorNotify) {
                cursorShapeChanged = true;
            }
            std::free(event);
        }
        if (int code = xcb_connection_has_error(c))
            throw std::system_error(code, x11::connectionErrorCategory(), "X connection of " + display->displayName());
        if (damageNotify == 0) changed = true;  // without XDamage every tick is a new picture
        if (cursorNotify == 0) return changed;

        if (cursorShapeChanged) {
            fetchCursor();
            changed |= cursorRect(pointerX, pointerY).intersects(monitor);
        }
        xcb_generic_error_t* error = nullptr;
        auto pointer = x11::checkedReply(
            c, xcb_query_pointer_reply(c, xcb_query_pointer(c, display->root()), &error), &error, "xcb_query_pointer");
        if (pointer->root_x != pointerX || pointer->root_y != pointerY) {
            changed |= cursorRect(pointerX, pointerY).intersects(monitor) ||
                       cursorRect(pointer->root_x, pointer->root_y).intersects(monitor);
            pointerX = pointer->root_x;
            pointerY = pointer->root_y;
        }
        return changed;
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
        auto picture = PixelBuffer::make(static_cast<int>(size.width), static_cast<int>(size.height));
        if (pool.size() < 4) pool.push_back(picture);
        return picture;
    }

    std::shared_ptr<PixelBuffer> capture() {
        // Clear the damage before reading, so that drawing after this point is reported again.
        if (damage != XCB_NONE) xcb_damage_subtract(display->connection(), damage, XCB_NONE, XCB_NONE);
        image->grab(monitor.x, monitor.y);
        if (cursorNotify != 0)
            drawCursor(cursor, pointerX - monitor.x, pointerY - monitor.y, image->data(), image->width(), image->height(),
                       image->stride());
        auto picture = freePicture();
        if (scaled) {
            libyuv::ARGBScale(image->data(), image->stride(), image->width(), image->height(), picture->bytes.data(),
                              picture->stride, picture->width, picture->height, libyuv::kFilterBox);
        } else {
            std::memcpy(picture->bytes.data(), image->data(), picture->bytes.size());
        }
        return picture;
    }

    void run() {
        nameThisThread();
        auto nextTick = Clock::now();
        auto lastFrame = Clock::time_point::min();
        bool first = true;
        try {
            for (;;) {
                {
                    std::unique_lock lock(mutex);
                    if (wake.wait_until(lock, nextTick, [this] { return stopping; })) return;
                }
                const auto now = Clock::now();
                nextTick += frameInterval;
                if (nextTick <= now) nextTick = now + frameInterval;  // late: skip ticks rather than burst

                const bool changed = changedSinceLastTick();
                if (!changed && !first && now - lastFrame < idleFrameInterval) continue;
                first = false;
                auto picture = capture();
                lastFrame = now;
                const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::now().time_since_epoch());
                Handler deliver;
                {
                    std::lock_guard lock(mutex);
                    if (stopping) return;
                    deliver = handler;
                }
                if (deliver) deliver(std::move(picture), static_cast<std::uint64_t>(millis.count()));
            }
        } catch (const std::exception& e) {
            log.error(std::string("capture stopped: ") + e.what());
        }
    }
};

X11FrameSource::X11FrameSource(std::optional<std::int64_t> maxWidth, std::optional<std::int64_t> maxHeight,
                               std::optional<std::uint32_t> displayID, std::int64_t fps, std::string displayName,
                               std::chrono::milliseconds idleFrameInterval)
    : maxWidth_(maxWidth),
      maxHeight_(maxHeight),
      displayID_(displayID),
      fps_(std::max<std::int64_t>(fps, 1)),
      displayName_(std::move(displayName)),
      idleFrameInterval_(idleFrameInterval) {}

X11FrameSource::~X11FrameSource() { stop(); }

void X11FrameSource::start(Handler handler) {
    stop();  // one capture at a time

    auto session = std::make_shared<Session>();
    session->display = std::make_unique<x11::X11Display>(displayName_);
    const x11::X11Display& display = *session->display;
    xcb_connection_t* c = display.connection();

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
    session->scaled = session->size != fittedSize(chosen->width, chosen->height, std::nullopt, std::nullopt);
    session->image = session->scaled
                         ? std::make_unique<ShmImage>(display, chosen->width, chosen->height)
                         : std::make_unique<ShmImage>(display, static_cast<int>(session->size.width),
                                                      static_cast<int>(session->size.height));
    session->frameInterval = std::chrono::microseconds(1'000'000 / fps_);
    session->idleFrameInterval = idleFrameInterval_;

    xcb_generic_error_t* error = nullptr;
    if (display.hasExtension(xcb_damage_id) && display.hasExtension(xcb_xfixes_id)) {
        // XDamage works on XFixes regions; both want their version asked before use.
        x11::checkedReply(c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error), &error,
                          "xcb_xfixes_query_version");
        x11::checkedReply(c, xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &error), &error,
                          "xcb_damage_query_version");
        session->damage = xcb_generate_id(c);
        x11::checkRequest(c,
                          xcb_damage_create_checked(c, session->damage, display.root(),
                                                    XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX),
                          "xcb_damage_create");
        session->damageNotify = static_cast<std::uint8_t>(xcb_get_extension_data(c, &xcb_damage_id)->first_event +
                                                          XCB_DAMAGE_NOTIFY);
    }
    if (display.hasExtension(xcb_xfixes_id)) {
        if (session->damage == XCB_NONE)
            x11::checkedReply(c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error), &error,
                              "xcb_xfixes_query_version");
        x11::checkRequest(c,
                          xcb_xfixes_select_cursor_input_checked(c, display.root(),
                                                                 XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR),
                          "xcb_xfixes_select_cursor_input");
        session->cursorNotify = static_cast<std::uint8_t>(xcb_get_extension_data(c, &xcb_xfixes_id)->first_event +
                                                          XCB_XFIXES_CURSOR_NOTIFY);
        session->fetchCursor();
    }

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
    if (session) {
        std::lock_guard lock(session->mutex);
        session->stopping = true;
        session->handler = nullptr;
        session->wake.notify_all();
    }
    if (!thread.joinable()) return;
    // From inside the handler the thread cannot be joined; it ends on its own after the call and
    // frees the session it holds.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

}  // namespace harrowlin::agent
