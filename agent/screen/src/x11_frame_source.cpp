#include "harrowlin/screen/x11_frame_source.h"

#include <libyuv/scale_argb.h>
#include <poll.h>
#include <pthread.h>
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

#include "harrowlin/core/wake_event.h"
#include "harrowlin/x11/x11_display.h"
#include "x11_shm_image.h"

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
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    std::int64_t area() const { return empty() ? 0 : std::int64_t{width} * height; }
    bool intersects(const Rect& o) const {
        return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
    }
    bool contains(const Rect& o) const {
        return x <= o.x && y <= o.y && o.right() <= right() && o.bottom() <= bottom();
    }
    Rect intersection(const Rect& o) const {
        const int left = std::max(x, o.x), top = std::max(y, o.y);
        return {left, top, std::max(0, std::min(right(), o.right()) - left),
                std::max(0, std::min(bottom(), o.bottom()) - top)};
    }
    bool operator==(const Rect&) const = default;
};

Rect boundingBox(const std::vector<Rect>& rects) {
    if (rects.empty()) return {};
    int left = rects[0].x, top = rects[0].y, right = rects[0].right(), bottom = rects[0].bottom();
    for (const Rect& r : rects) {
        left = std::min(left, r.x);
        top = std::min(top, r.y);
        right = std::max(right, r.right());
        bottom = std::max(bottom, r.bottom());
    }
    return {left, top, right - left, bottom - top};
}

// The rectangle grown to even corners, so that it maps onto whole 4:2:0 chroma samples, and
// clipped to bounds (whose sides are even).
Rect evenAligned(const Rect& r, const Rect& bounds) {
    const int left = r.x & ~1, top = r.y & ~1;
    const int right = (r.right() + 1) & ~1, bottom = (r.bottom() + 1) & ~1;
    return Rect{left, top, right - left, bottom - top}.intersection(bounds);
}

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

namespace {

// One shared memory segment of a capture's ring. It keeps the X connection open for as long as a
// picture lends its memory, which may be after the capture has ended.
struct Segment {
    Segment(std::shared_ptr<x11::X11Display> display, int width, int height)
        : display(std::move(display)), image(*this->display, width, height) {}
    std::shared_ptr<x11::X11Display> display;  // first: closed after the segment is detached
    ShmImage image;
};

// Display layout: which display is captured, where it lies in root pixels and what size the
// pictures have. Follows the RandR display list, falls back to the main display when the one asked
// for is missing and to the root window without RandR 1.5. Used by start() before the capture
// thread exists, then by the capture thread only.
struct DisplayLayout {
    std::optional<std::int64_t> maxWidth, maxHeight;
    std::optional<std::uint32_t> displayID;

    bool available = false;     // a display is there to capture
    Rect monitor;               // its rectangle in root pixels
    X11FrameSource::Size size;  // delivered picture size
    bool scaled = false;        // else the picture is the monitor's top-left corner of that size
    Rect area;                  // what is read, in root pixels; tiles are placed relative to it
    bool rootLogged = false;
    bool fallbackLogged = false;

    // The area in its own coordinates, which tiles and damage use.
    Rect bounds() const { return {0, 0, area.width, area.height}; }

    // The display to capture: the one asked for, else the main one; nothing when there is none.
    std::optional<x11::DisplayGeometry> choose(x11::X11Display& display, AgentLog& log) {
        std::vector<x11::DisplayGeometry> displays;
        try {
            displays = display.displays();
        } catch (const std::system_error& e) {
            if (e.code() !=
                std::error_code(XCB_CONN_CLOSED_EXT_NOTSUPPORTED, x11::connectionErrorCategory()))
                throw;
            // Without RandR 1.5 there are no monitors to choose from: the root window is the one
            // display.
            const auto root = display.rootSize();
            if (!rootLogged)
                log.info("no RandR 1.5 on X display " + display.displayName() +
                         "; capturing the root window");
            rootLogged = true;
            return x11::DisplayGeometry{0, "Display 1", 0, 0, root.width, root.height, true};
        }
        std::optional<x11::DisplayGeometry> chosen;
        if (displayID) {
            chosen = x11::displayWithId(displays, *displayID);
            // Said once each time the display goes missing, not at every look.
            if (!chosen && !fallbackLogged)
                log.error("displayID " + std::to_string(*displayID) + " not found among " +
                          std::to_string(displays.size()) + " displays; falling back to primary");
            fallbackLogged = !chosen;
        }
        if (!chosen) chosen = x11::mainDisplay(displays);
        return chosen;
    }

    // Takes up the display's rectangle; true when the pictures change size or place.
    bool take(const x11::DisplayGeometry& chosen) {
        const Rect newMonitor{chosen.x, chosen.y, chosen.width, chosen.height};
        const auto newSize =
            X11FrameSource::fittedSize(chosen.width, chosen.height, maxWidth, maxHeight);
        if (available && newMonitor == monitor && newSize == size) return false;
        available = true;
        monitor = newMonitor;
        size = newSize;
        // Only shrinking scales; rounding a side down to even crops its last pixel instead.
        scaled = size != X11FrameSource::fittedSize(chosen.width, chosen.height, std::nullopt,
                                                    std::nullopt);
        area = scaled ? monitor
                      : Rect{monitor.x, monitor.y, static_cast<int>(size.width),
                             static_cast<int>(size.height)};
        return true;
    }
};

// Grabbing: the ring of MIT-SHM segments pictures are read into, the spare segment for when
// consumers hold the whole ring, and the pool of scaled pictures. Capture thread only; pictures
// keep the segments they lend alive on whichever thread lets them go.
class Grabber {
  public:
    // Segments lent to pictures at once: one being converted, one waiting for the encoder, one
    // being read. When a consumer keeps more, pictures are copied out of a spare segment.
    static constexpr std::size_t kRingSize = 3;

    explicit Grabber(std::shared_ptr<x11::X11Display> display) : display_(std::move(display)) {}

    // Lets go of the segments (those still lent to pictures go when the pictures are let go).
    void dropSegments() {
        ring_.clear();
        spare_.reset();
    }
    void dropAll() {
        dropSegments();
        pool_.clear();
    }

    // A segment of the ring that no picture holds, sized for area; nothing when pictures hold
    // all of them.
    std::shared_ptr<Segment> freeSegment(const Rect& area) {
        for (auto& segment : ring_) {
            if (segment.use_count() == 1) {
                // Pairs with the release in the last other owner's reference drop, so its reads
                // of the old pixels happen before the server's writes of the new ones.
                std::atomic_thread_fence(std::memory_order_acquire);
                return segment;
            }
        }
        if (ring_.size() >= kRingSize) return nullptr;
        ring_.push_back(std::make_shared<Segment>(display_, area.width, area.height));
        return ring_.back();
    }

    // The rectangles of area (relative to it) read into one segment, with the cursor drawn over
    // them. Whole reads that may wait go to the ring's first segment, so that the others stay
    // mostly untouched and out of resident memory; partial reads fill only a segment's start.
    struct Read {
        std::shared_ptr<Segment> segment;
        bool lent = false;  // else the spare, whose bytes a picture must not keep
        std::vector<PixelBuffer::Tile> tiles;
        std::size_t bytes = 0;
        Clock::time_point at;  // when the server had read the pixels
    };
    Read read(const std::vector<Rect>& rects, const Rect& area, bool firstSegment,
              Clock::duration frameInterval) {
        Read read;
        read.segment = firstSegment ? firstSegmentSoon(area, frameInterval) : freeSegment(area);
        read.lent = read.segment != nullptr;
        if (!read.lent) {
            if (!spare_) spare_ = std::make_shared<Segment>(display_, area.width, area.height);
            read.segment = spare_;
        }
        ShmImage& image = read.segment->image;
        std::vector<xcb_shm_get_image_cookie_t> cookies;
        for (const Rect& r : rects) {
            cookies.push_back(
                image.request(area.x + r.x, area.y + r.y, r.width, r.height, read.bytes));
            read.tiles.push_back(
                {r.x, r.y, r.width, r.height, image.data() + read.bytes, r.width * 4});
            read.bytes += static_cast<std::size_t>(r.area()) * 4;
        }
        // Every reply is taken, also after a failure, so that none is left in XCB's queue.
        std::exception_ptr failure;
        for (const auto& cookie : cookies) {
            try {
                image.await(cookie);
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        read.at = Clock::now();
        return read;
    }

    std::shared_ptr<PixelBuffer> freeScaledPicture(const X11FrameSource::Size& size) {
        for (auto& picture : pool_) {
            if (picture.use_count() == 1) {
                std::atomic_thread_fence(std::memory_order_acquire);
                return picture;
            }
        }
        auto picture =
            PixelBuffer::make(static_cast<int>(size.width), static_cast<int>(size.height));
        if (pool_.size() < kRingSize) pool_.push_back(picture);
        return picture;
    }

  private:
    // The ring's first segment, once its picture has been let go (the encoder does so as soon
    // as it has converted it); another one when that takes longer than a frame or two.
    std::shared_ptr<Segment> firstSegmentSoon(const Rect& area, Clock::duration frameInterval) {
        if (ring_.empty()) return freeSegment(area);
        const auto giveUp = Clock::now() + 2 * frameInterval;
        while (ring_.front().use_count() > 1 && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ring_.front().use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return ring_.front();
        }
        return freeSegment(area);
    }

    std::shared_ptr<x11::X11Display> display_;
    std::vector<std::shared_ptr<Segment>> ring_;
    std::shared_ptr<Segment> spare_;  // read into when pictures hold every segment of the ring
    std::vector<std::shared_ptr<PixelBuffer>> pool_;  // scaled pictures, reused once let go
};

// The cursor: its image as XFixes hands it out, where the pointer is, and drawing it into read
// tiles. Without XFixes (watched false) no cursor is drawn. Capture thread only.
struct CursorTracker {
    bool watched = false;
    CursorImage image;
    int pointerX = -100000, pointerY = -100000;

    // The cursor's rectangle relative to area, clipped to it; nothing when it is off the area.
    std::optional<Rect> onArea(const Rect& area) const {
        if (!watched) return std::nullopt;
        const Rect r = Rect{pointerX - image.xhot - area.x, pointerY - image.yhot - area.y,
                            image.width, image.height}
                           .intersection({0, 0, area.width, area.height});
        if (r.empty()) return std::nullopt;
        return r;
    }

    void fetch(x11::X11Display& display) {
        xcb_connection_t* c = display.connection();
        xcb_generic_error_t* error = nullptr;
        auto reply = x11::checkedReply(
            c, xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error), &error,
            "xcb_xfixes_get_cursor_image");
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
        image.width = reply->width;
        image.height = reply->height;
        image.xhot = reply->xhot;
        image.yhot = reply->yhot;
        image.pixels.assign(pixels,
                            pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
    }

    // Reads the pointer; true when the cursor moved on, off or over the area.
    bool query(x11::X11Display& display, const Rect& area) {
        xcb_connection_t* c = display.connection();
        xcb_generic_error_t* error = nullptr;
        auto pointer = x11::checkedReply(
            c, xcb_query_pointer_reply(c, xcb_query_pointer(c, display.root()), &error), &error,
            "xcb_query_pointer");
        if (pointer->root_x == pointerX && pointer->root_y == pointerY) return false;
        const bool wasSeen = onArea(area).has_value();
        pointerX = pointer->root_x;
        pointerY = pointer->root_y;
        return wasSeen || onArea(area).has_value();
    }

    // Draws the cursor, whose rectangle on the area is cursorNow, into the tiles it overlaps.
    void draw(const std::vector<PixelBuffer::Tile>& tiles, const Rect& area,
              const Rect& cursorNow) const {
        for (const auto& t : tiles)
            if (Rect{t.x, t.y, t.width, t.height}.intersects(cursorNow))
                drawCursor(image, pointerX - area.x - t.x, pointerY - area.y - t.y, t.data, t.width,
                           t.height, t.stride);
    }
};

// Damage tracking: XDamage's reports of drawing, and the cursor's old and new place, turned into
// what the next picture reads: rectangles relative to the area on even coordinates, or the whole
// area when a key frame is due or most of it changed. Without XDamage (tracking() false) every
// picture is whole. Capture thread only.
struct DamageTracker {
    // At most this many rectangles are read one by one; more are read as their bounding box.
    static constexpr std::size_t kMostTiles = 16;

    xcb_damage_damage_t damage = XCB_NONE;
    xcb_xfixes_region_t region = XCB_NONE;  // receives the damage at each look

    std::vector<Rect> damaged;        // changed since the last picture, relative to area
    std::optional<Rect> cursorDrawn;  // where the last picture shows the cursor, relative to area
    bool cursorChanged = false;       // the cursor moved or changed shape since the last picture
    bool wholeNeeded = true;          // the next picture is whole and a key frame

    bool tracking() const { return damage != XCB_NONE; }

    // Asks for one event when the root window's damage stops being empty. XFixes and XDamage
    // have had their versions asked.
    void create(xcb_connection_t* c, xcb_window_t root) {
        region = xcb_generate_id(c);
        x11::checkRequest(c, xcb_xfixes_create_region_checked(c, region, 0, nullptr),
                          "xcb_xfixes_create_region");
        // What the damage covers is fetched as a region.
        damage = xcb_generate_id(c);
        x11::checkRequest(
            c, xcb_damage_create_checked(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
            "xcb_damage_create");
    }

    void destroy(xcb_connection_t* c) {
        if (damage != XCB_NONE) xcb_damage_destroy(c, damage);
        if (region != XCB_NONE) xcb_xfixes_destroy_region(c, region);
    }

    // Forgets what the last picture showed: the next one is whole.
    void restart() {
        damaged.clear();
        cursorDrawn.reset();
        wholeNeeded = true;
    }

    // Moves what was drawn since the last look into `damaged`; true when some of it lies on the
    // layout's area.
    bool fetch(xcb_connection_t* c, const DisplayLayout& layout) {
        xcb_damage_subtract(c, damage, XCB_NONE, region);
        xcb_generic_error_t* error = nullptr;
        auto reply = x11::checkedReply(
            c, xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), &error), &error,
            "xcb_xfixes_fetch_region");
        if (!layout.available) return false;
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
        const Rect& area = layout.area;
        const Rect bounds = layout.bounds();
        bool seen = false;
        for (int i = 0; i < count; ++i) {
            const Rect r =
                Rect{rects[i].x - area.x, rects[i].y - area.y, rects[i].width, rects[i].height}
                    .intersection(bounds);
            if (r.empty()) continue;
            damaged.push_back(r);
            seen = true;
        }
        // Many small changes (text, say) are kept as the box around them.
        if (damaged.size() > 4 * kMostTiles) damaged = {boundingBox(damaged)};
        return seen;
    }

    // What the next picture reads, decided once: afterwards the changes count as read.
    struct Plan {
        std::vector<Rect> rects;
        bool whole = false;
    };
    Plan take(bool keyFrame, bool scaled, const Rect& bounds,
              const std::optional<Rect>& cursorNow) {
        Plan plan;
        plan.whole = keyFrame || !tracking() || scaled;
        if (!plan.whole) {
            plan.rects = rectanglesToRead(bounds, cursorNow);
            std::int64_t total = 0;
            for (const Rect& r : plan.rects) total += r.area();
            // Most of the screen is read faster in one piece.
            plan.whole = total * 10 >= bounds.area() * 6;
        }
        if (plan.whole) plan.rects = {bounds};
        damaged.clear();
        cursorChanged = false;
        wholeNeeded = false;
        return plan;
    }

  private:
    // What to read for a partial picture: the changes and the cursor's old and new place, on
    // even coordinates, without overlaps that one rectangle already covers.
    std::vector<Rect> rectanglesToRead(const Rect& bounds,
                                       const std::optional<Rect>& cursorNow) const {
        std::vector<Rect> wanted = damaged;
        if (cursorChanged) {
            if (cursorDrawn) wanted.push_back(*cursorDrawn);
            if (cursorNow) wanted.push_back(*cursorNow);
        }
        std::vector<Rect> rects;
        for (const Rect& r : wanted) {
            const Rect even = evenAligned(r, bounds);
            if (!even.empty()) rects.push_back(even);
        }
        std::vector<Rect> kept;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            bool covered = false;
            for (std::size_t j = 0; j < rects.size() && !covered; ++j)
                covered = j != i && rects[j].contains(rects[i]) && (rects[i] != rects[j] || j < i);
            if (!covered) kept.push_back(rects[i]);
        }
        if (kept.size() > kMostTiles) kept = {boundingBox(kept)};
        return kept;
    }
};

// The server's change reports: asking for them, the event codes of the extensions that are there,
// and reading what has arrived. An extension that is missing keeps its code 0. Set up by start()
// before the capture thread exists, then used by that thread only.
class ChangeEvents {
  public:
    std::uint8_t damageNotify = 0;  // event codes; 0 when the extension is missing
    std::uint8_t cursorNotify = 0;
    std::uint8_t randrEvents = 0;
    // XInput 2 raw motion tells when the pointer moves; else it is polled
    std::uint8_t inputOpcode = 0;

    ChangeEvents() = default;
    ChangeEvents(const ChangeEvents&) = delete;
    ChangeEvents& operator=(const ChangeEvents&) = delete;
    ~ChangeEvents() { std::free(queued_); }

    // Asks the server to report drawing (XDamage), cursor changes (XFixes), pointer motion
    // (XInput 2) and display changes (RandR), setting up the damage and the cursor trackers;
    // whatever is missing is made up for by polling.
    void watch(x11::X11Display& display, DamageTracker& damage, CursorTracker& cursor) {
        xcb_connection_t* c = display.connection();
        xcb_generic_error_t* error = nullptr;
        if (display.hasExtension(xcb_damage_id) && display.hasExtension(xcb_xfixes_id)) {
            // XDamage works on XFixes regions; both want their version asked before use.
            x11::checkedReply(
                c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error),
                &error, "xcb_xfixes_query_version");
            x11::checkedReply(
                c, xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &error),
                &error, "xcb_damage_query_version");
            damage.create(c, display.root());
            damageNotify = static_cast<std::uint8_t>(
                xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
        }
        if (display.hasExtension(xcb_xfixes_id)) {
            if (!damage.tracking())
                x11::checkedReply(
                    c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error),
                    &error, "xcb_xfixes_query_version");
            x11::checkRequest(c,
                              xcb_xfixes_select_cursor_input_checked(
                                  c, display.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR),
                              "xcb_xfixes_select_cursor_input");
            cursorNotify = static_cast<std::uint8_t>(
                xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY);
            cursor.watched = true;
            cursor.fetch(display);
        }

        if (display.hasExtension(xcb_randr_id)) {
            // The display list asked for the version already.
            x11::checkRequest(
                c,
                xcb_randr_select_input_checked(c, display.root(),
                                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE),
                "xcb_randr_select_input");
            randrEvents = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
        }

        if (cursor.watched && display.hasExtension(xcb_input_id)) {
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
                    c, xcb_input_xi_select_events_checked(c, display.root(), 1, &mask.head),
                    "xcb_input_xi_select_events");
                inputOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
            }
        }
    }

    struct Seen {
        bool damaged = false;      // something was drawn
        bool cursorShape = false;  // the cursor image changed
        bool motion = false;       // the pointer moved somewhere
        bool layout = false;       // the screen's size or its displays changed
    };

    // Takes every event that has arrived, without waiting.
    Seen read(x11::X11Display& display) {
        xcb_connection_t* c = display.connection();
        Seen seen;
        xcb_generic_event_t* event = queued_;
        queued_ = nullptr;
        for (; event != nullptr || (event = xcb_poll_for_event(c)) != nullptr; event = nullptr) {
            const std::uint8_t type = event->response_type & 0x7F;
            if (damageNotify != 0 && type == damageNotify) {
                seen.damaged = true;
            } else if (cursorNotify != 0 && type == cursorNotify) {
                seen.cursorShape = true;
            } else if (randrEvents != 0 && (type == randrEvents + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                            type == randrEvents + XCB_RANDR_NOTIFY)) {
                seen.layout = true;
            } else if (type == XCB_GE_GENERIC &&
                       reinterpret_cast<const xcb_ge_generic_event_t*>(event)->extension ==
                           inputOpcode) {
                seen.motion = true;
            }
            std::free(event);
        }
        if (int code = xcb_connection_has_error(c))
            throw std::system_error(code, x11::connectionErrorCategory(),
                                    "X connection of " + display.displayName());
        return seen;
    }

    // Takes an event XCB has already queued, kept for the next read; true when there was one.
    bool takeQueued(xcb_connection_t* c) {
        queued_ = xcb_poll_for_queued_event(c);
        return queued_ != nullptr;
    }

  private:
    xcb_generic_event_t* queued_ = nullptr;  // taken from XCB's queue before sleeping
};

// Pacing: a picture at most once a frame interval, key frames of the source's own a little before
// their interval runs out, the pointer read at most once a frame, and the display list looked at
// now and then. Capture thread only.
struct Pacing {
    // RandR reports mode and screen size changes, but nothing when a monitor is set or deleted:
    // the display list is looked at now and then as well.
    static constexpr auto kLayoutCheckInterval = std::chrono::seconds(1);

    std::chrono::microseconds frameInterval{};
    std::chrono::milliseconds keyFrameInterval{};  // 0: no key frames of the source's own

    Clock::time_point nextFrame, nextPointerQuery, nextLayoutCheck;
    Clock::time_point lastKeyFrame;  // when the last key frame's pixels were read

    bool ownKeyFrames() const { return keyFrameInterval.count() > 0; }

    void begin(Clock::time_point now) {
        // Key frames come a little early, so that waking late or a slow read never puts them
        // further apart than the interval.
        keyFrameEvery_ =
            keyFrameInterval - std::max<Clock::duration>(2 * frameInterval, keyFrameInterval / 10);
        nextFrame = nextPointerQuery = now;
        nextLayoutCheck = now + kLayoutCheckInterval;
        lastKeyFrame = now;
    }

    bool layoutCheckDue(Clock::time_point now) const { return now >= nextLayoutCheck; }
    void layoutChecked(Clock::time_point now) { nextLayoutCheck = now + kLayoutCheckInterval; }

    bool pointerQueryDue(Clock::time_point now) const { return now >= nextPointerQuery; }
    void pointerQueried(Clock::time_point now) { nextPointerQuery = now + frameInterval; }

    bool keyFrameDue(Clock::time_point now, bool requested) const {
        return requested || (ownKeyFrames() && now >= lastKeyFrame + keyFrameEvery_);
    }

    bool frameDue(Clock::time_point now) const { return now >= nextFrame; }
    void frameTaken(Clock::time_point now) { nextFrame = std::max(nextFrame, now) + frameInterval; }
    void readFailed(Clock::time_point now) { nextFrame = now + frameInterval; }

    // When the thread must look again, given what is pending.
    Clock::time_point deadline(bool available, bool dirty, bool motionPending) const {
        auto deadline = nextLayoutCheck;
        if (available && ownKeyFrames())
            deadline = std::min(deadline, lastKeyFrame + keyFrameEvery_);
        if (available && dirty) deadline = std::min(deadline, nextFrame);
        if (motionPending) deadline = std::min(deadline, nextPointerQuery);
        return deadline;
    }

  private:
    Clock::duration keyFrameEvery_{};
};

}  // namespace

// Everything one capture holds: the capture thread and the parts it wires (layout, grabbing,
// cursor, damage tracking, change events, pacing), which only that thread uses once it runs.
// start, stop and requestKeyFrame meet it only through mutex, handler, stopping,
// keyFrameRequested and wakeEvent.
struct X11FrameSource::Session {
    explicit Session(std::shared_ptr<x11::X11Display> display)
        : display(std::move(display)), grabber(this->display) {}

    AgentLog log{"capture"};
    std::shared_ptr<x11::X11Display> display;
    std::shared_ptr<CapturedSize> captured;

    DisplayLayout layout;
    Grabber grabber;
    CursorTracker cursor;
    DamageTracker damage;
    ChangeEvents events;
    Pacing pacing;

    std::mutex mutex;  // guards handler, stopping and keyFrameRequested
    Handler handler;
    bool stopping = false;
    bool keyFrameRequested = false;
    WakeEvent wakeEvent;  // what stop() and requestKeyFrame() signal

    ~Session() {
        grabber.dropSegments();
        if (display) {
            xcb_connection_t* c = display->connection();
            damage.destroy(c);
            xcb_flush(c);
        }
    }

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
    bool takeDisplay(const x11::DisplayGeometry& chosen) {
        if (!layout.take(chosen)) return false;
        // Segments still lent to pictures go when those are let go.
        grabber.dropAll();
        damage.restart();
        captured->width = layout.size.width;
        captured->height = layout.size.height;
        return true;
    }

    // Looks at the displays again after a RandR change or a failed read.
    void followLayout() {
        const auto chosen = chooseDisplay();
        if (!chosen) {
            if (layout.available) log.error("no display available; capture waits for one");
            layout.available = false;
            grabber.dropSegments();
            return;
        }
        if (takeDisplay(*chosen))
            log.info("display changed; capturing " + std::to_string(layout.size.width) + "x" +
                     std::to_string(layout.size.height));
    }

    // Sleeps until deadline, a wake-up, or (when watchX) an event from the server. False once
    // stopped.
    bool sleepUntil(Clock::time_point deadline, bool watchX) {
        if (watchX && events.takeQueued(display->connection())) return true;
        pollfd fds[2] = {{wakeEvent.fd(), POLLIN, 0},
                         {xcb_get_file_descriptor(display->connection()), POLLIN, 0}};
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        if (::ppoll(fds, watchX ? 2 : 1, &timeout, nullptr) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "ppoll");
        if ((fds[0].revents & POLLIN) != 0) wakeEvent.clear();
        std::lock_guard lock(mutex);
        return !stopping;
    }

    struct Frame {
        std::shared_ptr<PixelBuffer> picture;
        std::uint64_t millis = 0;  // when the server had read the pixels, on the monotonic clock
    };

    Frame capture(bool keyFrame) {
        const Rect& area = layout.area;
        const std::optional<Rect> cursorNow = cursor.onArea(area);
        keyFrame = keyFrame || damage.wholeNeeded;
        const DamageTracker::Plan plan =
            damage.take(keyFrame, layout.scaled, layout.bounds(), cursorNow);
        if (keyFrame) {
            std::lock_guard lock(mutex);
            keyFrameRequested = false;
        }

        Grabber::Read read =
            grabber.read(plan.rects, area, plan.whole && !layout.scaled && damage.tracking(),
                         pacing.frameInterval);
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(read.at.time_since_epoch());
        if (keyFrame) pacing.lastKeyFrame = read.at;

        if (cursorNow) cursor.draw(read.tiles, area, *cursorNow);
        damage.cursorDrawn = cursorNow;

        if (layout.scaled) {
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
            picture->storage = read.segment;
        } else {
            // Every segment is held (a consumer keeps pictures): this one gets bytes of its own.
            const std::uint8_t* from = read.segment->image.data();
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(read.bytes);
            std::memcpy(bytes->data(), from, read.bytes);
            for (auto& t : read.tiles) t.data = bytes->data() + (t.data - from);
            picture->storage = std::move(bytes);
        }
        picture->tiles = std::move(read.tiles);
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

    // The capture thread. A picture is taken when the captured area or the cursor over it
    // changed, or when a key frame is due, and never sooner than a frame interval after the last.
    // In between the thread sleeps on the X connection.
    void run() {
        nameThisThread();
        const bool pollPointer = events.inputOpcode == 0 && cursor.watched;
        auto now = Clock::now();
        pacing.begin(now);
        bool dirty = true;                    // the first picture goes out at once
        bool motionPending = cursor.watched;  // where the pointer is is not known yet
        bool layoutChanged = false;
        bool readFailing = false;  // logged once until a read succeeds again
        try {
            for (;;) {
                const ChangeEvents::Seen seen = events.read(*display);
                now = Clock::now();
                if (seen.layout || layoutChanged || pacing.layoutCheckDue(now)) {
                    followLayout();
                    layoutChanged = false;
                    pacing.layoutChecked(now);
                }
                if (seen.damaged && damage.fetch(display->connection(), layout)) dirty = true;
                if (!damage.tracking() || damage.wholeNeeded) dirty = true;
                if (seen.cursorShape) {
                    cursor.fetch(*display);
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
                const bool keyFrameDue = pacing.keyFrameDue(now, keyFrameWanted());
                dirty |= keyFrameDue;

                if (layout.available && dirty && pacing.frameDue(now)) {
                    Frame frame;
                    try {
                        frame = capture(keyFrameDue);
                    } catch (const std::system_error& e) {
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
                        continue;
                    }
                    readFailing = false;
                    if (!deliver(std::move(frame))) return;
                    dirty = false;
                    pacing.frameTaken(now);
                    continue;
                }
                const auto deadline = pacing.deadline(layout.available, dirty, motionPending);
                // Events matter only while nothing is due; otherwise they are read at the deadline.
                if (!sleepUntil(deadline, !(layout.available && dirty) && !motionPending)) return;
            }
        } catch (const std::exception& e) {
            log.error(std::string("capture stopped: ") + e.what());
        }
    }
};

X11FrameSource::X11FrameSource(std::optional<std::int64_t> maxWidth,
                               std::optional<std::int64_t> maxHeight,
                               std::optional<std::uint32_t> displayID, std::int64_t fps,
                               std::string displayName, std::chrono::milliseconds keyFrameInterval)
    : maxWidth_(maxWidth),
      maxHeight_(maxHeight),
      displayID_(displayID),
      fps_(std::max<std::int64_t>(fps, 1)),
      displayName_(std::move(displayName)),
      keyFrameInterval_(keyFrameInterval) {}

X11FrameSource::~X11FrameSource() {
    stop();
}

void X11FrameSource::start(Handler handler) {
    stop();  // one capture at a time

    auto session = std::make_shared<Session>(std::make_shared<x11::X11Display>(displayName_));
    session->layout.maxWidth = maxWidth_;
    session->layout.maxHeight = maxHeight_;
    session->layout.displayID = displayID_;
    session->captured = captured_;
    session->pacing.frameInterval = std::chrono::microseconds(1'000'000 / fps_);
    session->pacing.keyFrameInterval = keyFrameInterval_;

    const auto chosen = session->chooseDisplay();
    if (!chosen) throw std::system_error(kNoDisplayAvailable, captureErrorCategory());
    session->takeDisplay(*chosen);
    // The first segment now, so that a display without MIT-SHM fails the start.
    session->grabber.freeSegment(session->layout.area);
    session->events.watch(*session->display, session->damage, session->cursor);

    session->handler = std::move(handler);
    log_.info("X11 MIT-SHM stream started " + std::to_string(session->layout.size.width) + "x" +
              std::to_string(session->layout.size.height));

    std::lock_guard lock(mutex_);
    session_ = session;
    thread_ = std::thread([session] { session->run(); });
}

void X11FrameSource::requestKeyFrame() {
    std::lock_guard lock(mutex_);
    if (session_) session_->requestKeyFrame();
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
