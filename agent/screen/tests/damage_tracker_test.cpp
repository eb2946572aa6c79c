/*
 * Tests DamageTracker. add shifts damage rectangles from root coordinates to the capture area and
 * clips them, and turns many pieces into their bounding box. take turns pending damage, key
 * frames, scaling and cursor changes into a plan of rectangles or a whole read, and clears what it
 * planned. restart forgets both the damage and the drawn cursor. The operator<< lets failed
 * expectations print rectangles.
 */
#include "damage_tracker.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace harrowlin::agent::capture {

// Declared in the capture namespace, so gtest finds it through argument-dependent lookup on Rect.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

namespace {

// The area's own coordinates for a 640x480 area, as bounds() gives them.
const Rect kBounds{0, 0, 640, 480};

TEST(DamageTrackerTest, DrawingIsKeptRelativeToTheAreaAndClippedToIt) {
    DamageTracker damage;
    const Rect area{100, 50, 640, 480};
    // Both miss the area {100, 50, 640, 480}: the first ends at x 50, and the second starts at x
    // 740, just past 100 + 640. So add returns false.
    EXPECT_FALSE(damage.add({{0, 0, 50, 50}, {740, 50, 10, 10}}, area));  // beside the area
    EXPECT_TRUE(damage.damaged.empty());
    // {90, 40, 20, 20} becomes {-10, -10, 20, 20} relative to the area and is clipped to {0, 0,
    // 10, 10}. {700, 500, 100, 100} becomes {600, 450, ...} and is clipped to 40x30.
    EXPECT_TRUE(damage.add({{90, 40, 20, 20}, {700, 500, 100, 100}}, area));
    EXPECT_EQ(damage.damaged, (std::vector<Rect>{{0, 0, 10, 10}, {600, 450, 40, 30}}));

    // Many small changes (more than four pictures' worth of pieces) are kept as the box around
    // them.
    DamageTracker typing;
    std::vector<Rect> text;
    // Piece i lies at relative x 8i, y 10 + i, size 6x9; all 64 stay separate.
    for (int i = 0; i < 64; ++i) text.push_back({100 + 8 * i, 60 + i, 6, 9});
    EXPECT_TRUE(typing.add(text, area));
    EXPECT_EQ(typing.damaged.size(), 64u);
    // The 65th piece, relative {0, 150, 2, 2}, tips the list into one box. It spans x 0 to 510
    // (the last piece's 504 + 6) and y 10 to 152, giving {0, 10, 510, 142}.
    EXPECT_TRUE(typing.add({{100, 200, 2, 2}}, area));
    EXPECT_EQ(typing.damaged, (std::vector<Rect>{{0, 10, 510, 142}}));
}

TEST(DamageTrackerTest, ThePlanReadsTheChangesOrTheWholeArea) {
    std::vector<Rect> seventeenApart;
    // Boxed, these span from (0, 0) to (16 * 20 + 4, 16 * 10 + 4), which is {0, 0, 324, 164}. take
    // boxes 17 pieces while add keeps 64.
    for (int i = 0; i < 17; ++i) seventeenApart.push_back({i * 20, i * 10, 4, 4});
    // Corners are rounded out to even: {3, 5, 10, 10} becomes {2, 4, 12, 12}. Edge damage is
    // clipped after growing. Contained and repeated rectangles are dropped. Full-width damage of
    // 290 rows already counts as whole, while 286 rows does not. A moved cursor gives its old
    // place and its new one, rounded out: {41, 10, 16, 16} becomes {40, 10, 18, 16}.
    struct Case {
        std::string name;
        bool tracking = true, keyFrame = false, scaled = false, cursorChanged = false;
        std::vector<Rect> damaged;
        std::optional<Rect> cursorDrawn, cursorNow;
        std::vector<Rect> rects;
        // When whole, the plan's rectangles are just the bounds.
        bool whole = false;
    } cases[] = {
        {.name = "a change, on even corners",
         .damaged = {{3, 5, 10, 10}},
         .rects = {{2, 4, 12, 12}}},
        {.name = "grown at the area's edge, clipped to it",
         .damaged = {{635, 477, 5, 3}},
         .rects = {{634, 476, 6, 4}}},
        {.name = "a change inside another, and a copy",
         .damaged = {{0, 0, 100, 100}, {10, 10, 20, 20}, {200, 0, 10, 10}, {200, 0, 10, 10}},
         .rects = {{0, 0, 100, 100}, {200, 0, 10, 10}}},
        {.name = "too many pieces: their box",
         .damaged = seventeenApart,
         .rects = {{0, 0, 324, 164}}},
        {.name = "most of the area: whole",
         .damaged = {{0, 0, 640, 290}},
         .rects = {kBounds},
         .whole = true},
        {.name = "not quite most of it",
         .damaged = {{0, 0, 640, 286}},
         .rects = {{0, 0, 640, 286}}},
        {.name = "a key frame",
         .keyFrame = true,
         .damaged = {{3, 5, 10, 10}},
         .rects = {kBounds},
         .whole = true},
        {.name = "scaled", .scaled = true, .rects = {kBounds}, .whole = true},
        {.name = "no damage reports", .tracking = false, .rects = {kBounds}, .whole = true},
        {.name = "the cursor moved: its old and new place",
         .cursorChanged = true,
         .cursorDrawn = Rect{10, 10, 16, 16},
         .cursorNow = Rect{41, 10, 16, 16},
         .rects = {{10, 10, 16, 16}, {40, 10, 18, 16}}},
        {.name = "the cursor came onto the area",
         .cursorChanged = true,
         .cursorNow = Rect{0, 0, 8, 8},
         .rects = {{0, 0, 8, 8}}},
        {.name = "the cursor did not change",
         .damaged = {{100, 100, 2, 2}},
         .cursorDrawn = Rect{10, 10, 16, 16},
         .cursorNow = Rect{10, 10, 16, 16},
         .rects = {{100, 100, 2, 2}}},
        {.name = "nothing changed", .rects = {}},
    };
    for (const Case& c : cases) {
        DamageTracker damage;
        damage.tracking = c.tracking;
        damage.damaged = c.damaged;
        damage.cursorDrawn = c.cursorDrawn;
        damage.cursorChanged = c.cursorChanged;
        // The arguments are key frame, scaled, the area's bounds and where the cursor is now.
        const auto plan = damage.take(c.keyFrame, c.scaled, kBounds, c.cursorNow);
        EXPECT_EQ(plan.rects, c.rects) << c.name;
        EXPECT_EQ(plan.whole, c.whole) << c.name;
        // What was planned counts as read.
        EXPECT_TRUE(damage.damaged.empty()) << c.name;
        EXPECT_FALSE(damage.cursorChanged) << c.name;
        EXPECT_FALSE(damage.wholeNeeded) << c.name;
    }
}

TEST(DamageTrackerTest, ARestartForgetsWhatThePicturesShowed) {
    DamageTracker damage;
    damage.tracking = true;
    // A new tracker asks for a whole picture before its first take.
    EXPECT_TRUE(damage.wholeNeeded);  // the first picture is whole
    damage.take(true, false, kBounds, std::nullopt);
    damage.damaged = {{1, 1, 2, 2}};
    damage.cursorDrawn = Rect{5, 5, 10, 10};
    // After a restart the next picture is whole again. The old cursor place is forgotten, so it is
    // not planned for reading.
    damage.restart();
    EXPECT_TRUE(damage.wholeNeeded);
    EXPECT_TRUE(damage.damaged.empty());
    EXPECT_FALSE(damage.cursorDrawn);
}

}  // namespace
}  // namespace harrowlin::agent::capture
