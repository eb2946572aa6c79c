#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture_rect.h"
#include "harrowlin/screen/pixel_buffer.h"
#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent::capture {

// The cursor as XFixes hands it out: premultiplied ARGB, one 32-bit word per pixel.
struct CursorImage {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<std::uint32_t> pixels;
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

    void fetch(x11::X11Display& display);

    // Reads the pointer; true when the cursor moved on, off or over the area.
    bool query(x11::X11Display& display, const Rect& area);

    // Draws the cursor, whose rectangle on the area is cursorNow, into the tiles it overlaps.
    void draw(const std::vector<PixelBuffer::Tile>& tiles, const Rect& area,
              const Rect& cursorNow) const;
};

}  // namespace harrowlin::agent::capture
