#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "capture_rect.h"

namespace harrowlin::agent::capture {

// Damage tracking: the server's reports of drawing, and the cursor's old and new place, turned
// into what the next picture reads: rectangles relative to the area on even coordinates, or the
// whole area when a key frame is due or most of it changed. Without damage reports (tracking
// false) every picture is whole. Capture thread only.
struct DamageTracker {
    // At most this many rectangles are read one by one; more are read as their bounding box.
    static constexpr std::size_t kMostTiles = 16;

    bool tracking = false;            // the server reports drawing
    std::vector<Rect> damaged;        // changed since the last picture, relative to area
    std::optional<Rect> cursorDrawn;  // where the last picture shows the cursor, relative to area
    bool cursorChanged = false;       // the cursor moved or changed shape since the last picture
    bool wholeNeeded = true;          // the next picture is whole and a key frame

    // Forgets what the last picture showed: the next one is whole.
    void restart();

    // Adds what was drawn, in root pixels, to `damaged`; true when some of it lies on area.
    bool add(const std::vector<Rect>& drawn, const Rect& area);

    // What the next picture reads, decided once: afterwards the changes count as read.
    struct Plan {
        std::vector<Rect> rects;
        bool whole = false;
    };
    Plan take(bool keyFrame, bool scaled, const Rect& bounds, const std::optional<Rect>& cursorNow);

  private:
    std::vector<Rect> rectanglesToRead(const Rect& bounds,
                                       const std::optional<Rect>& cursorNow) const;
};

}  // namespace harrowlin::agent::capture
