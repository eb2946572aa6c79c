#include "damage_tracker.h"

namespace harrowlin::agent::capture {

void DamageTracker::restart() {
    damaged.clear();
    cursorDrawn.reset();
    wholeNeeded = true;
}

bool DamageTracker::add(const std::vector<Rect>& drawn, const Rect& area) {
    const Rect bounds{0, 0, area.width, area.height};
    bool seen = false;
    for (const Rect& d : drawn) {
        const Rect r = Rect{d.x - area.x, d.y - area.y, d.width, d.height}.intersection(bounds);
        if (r.empty()) continue;
        damaged.push_back(r);
        seen = true;
    }
    // Many small changes (text, say) are kept as the box around them.
    if (damaged.size() > 4 * kMostTiles) damaged = {boundingBox(damaged)};
    return seen;
}

DamageTracker::Plan DamageTracker::take(bool keyFrame, bool scaled, const Rect& bounds,
                                        const std::optional<Rect>& cursorNow) {
    Plan plan;
    plan.whole = keyFrame || !tracking || scaled;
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

// What to read for a partial picture: the changes and the cursor's old and new place, on even
// coordinates, without overlaps that one rectangle already covers.
std::vector<Rect> DamageTracker::rectanglesToRead(const Rect& bounds,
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

}  // namespace harrowlin::agent::capture
