#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace harrowlin::agent::capture {

// A rectangle of pixels, in root-window or area coordinates (the code using it says which).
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

inline Rect boundingBox(const std::vector<Rect>& rects) {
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
inline Rect evenAligned(const Rect& r, const Rect& bounds) {
    const int left = r.x & ~1, top = r.y & ~1;
    const int right = (r.right() + 1) & ~1, bottom = (r.bottom() + 1) & ~1;
    return Rect{left, top, right - left, bottom - top}.intersection(bounds);
}

}  // namespace harrowlin::agent::capture
