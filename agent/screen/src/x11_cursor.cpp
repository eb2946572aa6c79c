/*
 * Keeps the cursor image and the pointer position for the capture, and blends the cursor into
 * captured tiles. fetch copies the XFixes cursor image. query reads the pointer on the root window
 * and reports whether the move matters to the area. draw picks the tiles that overlap the cursor
 * and blends it into each with its hot spot in that tile's coordinates.
 */
#include "x11_cursor.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstddef>

namespace harrowlin::agent::capture {
namespace {

// Blends the cursor, its hot spot at (hotX, hotY) of the image, over BGRX pixels.
void drawCursor(const CursorImage& cursor, int hotX, int hotY, std::uint8_t* image, int width,
                int height, int stride) {
    // Top-left of the cursor image in the target's coordinates; the loop bounds clip it on all
    // four sides.
    const int left = hotX - cursor.xhot, top = hotY - cursor.yhot;
    for (int cy = std::max(0, -top); cy < cursor.height && top + cy < height; ++cy) {
        std::uint8_t* row = image + static_cast<std::ptrdiff_t>(top + cy) * stride;
        for (int cx = std::max(0, -left); cx < cursor.width && left + cx < width; ++cx) {
            const std::uint32_t p = cursor.pixels[static_cast<std::size_t>(cy * cursor.width + cx)];
            const unsigned alpha = p >> 24;
            if (alpha == 0) continue;
            std::uint8_t* d = row + static_cast<std::ptrdiff_t>(left + cx) * 4;
            const unsigned keep = 255 - alpha;
            // Premultiplied "over": the source channel plus the target scaled by 255 - alpha,
            // rounded. For example, alpha 128, source 100 and target 200 give 100 + (200·127 +
            // 127)/255 = 100 + 100 = 200. The fourth byte is left as it is.
            d[0] = static_cast<std::uint8_t>((p & 0xFF) + (d[0] * keep + 127) / 255);
            d[1] = static_cast<std::uint8_t>(((p >> 8) & 0xFF) + (d[1] * keep + 127) / 255);
            d[2] = static_cast<std::uint8_t>(((p >> 16) & 0xFF) + (d[2] * keep + 127) / 255);
        }
    }
}

}  // namespace

void CursorTracker::fetch(x11::X11Display& display) {
    xcb_connection_t* c = display.connection();
    xcb_generic_error_t* error = nullptr;
    auto reply = x11::checkedReply(
        c, xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), &error), &error,
        "xcb_xfixes_get_cursor_image");
    // The pixels belong to the reply, so they are copied before it is freed.
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    image.width = reply->width;
    image.height = reply->height;
    image.xhot = reply->xhot;
    image.yhot = reply->yhot;
    image.pixels.assign(pixels,
                        pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()));
}

bool CursorTracker::query(x11::X11Display& display, const Rect& area) {
    xcb_connection_t* c = display.connection();
    xcb_generic_error_t* error = nullptr;
    auto pointer = x11::checkedReply(
        c, xcb_query_pointer_reply(c, xcb_query_pointer(c, display.root()), &error), &error,
        "xcb_query_pointer");
    // Same position as last time: nothing to redraw.
    if (pointer->root_x == pointerX && pointer->root_y == pointerY) return false;
    // The area is checked before and after the move: leaving it needs a redraw to erase the old
    // cursor, and entering it needs one to draw the new cursor.
    const bool wasSeen = onArea(area).has_value();
    pointerX = pointer->root_x;
    pointerY = pointer->root_y;
    return wasSeen || onArea(area).has_value();
}

void CursorTracker::draw(const std::vector<PixelBuffer::Tile>& tiles, const Rect& area,
                         const Rect& cursorNow) const {
    for (const auto& t : tiles)
        if (Rect{t.x, t.y, t.width, t.height}.intersects(cursorNow))
            drawCursor(image, pointerX - area.x - t.x, pointerY - area.y - t.y, t.data, t.width,
                       t.height, t.stride);
}

}  // namespace harrowlin::agent::capture
