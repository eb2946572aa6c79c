/*
 * Wraps one XDamage object on the root window and one XFixes region that receives its contents.
 * create makes both, fetch moves the damage into the region and returns its rectangles, and
 * destroy frees whatever was made.
 */
#include "x11_damage.h"

#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent::capture {

void X11DamageReports::create(xcb_connection_t* c, xcb_window_t root) {
    region_ = xcb_generate_id(c);
    x11::checkRequest(c, xcb_xfixes_create_region_checked(c, region_, 0, nullptr),
                      "xcb_xfixes_create_region");
    // What the damage covers is fetched as a region.
    damage_ = xcb_generate_id(c);
    x11::checkRequest(
        c, xcb_damage_create_checked(c, damage_, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
        "xcb_damage_create");
}

void X11DamageReports::destroy(xcb_connection_t* c) {
    // The XCB_NONE tests make destroy before create send nothing.
    if (damage_ != XCB_NONE) xcb_damage_destroy(c, damage_);
    if (region_ != XCB_NONE) xcb_xfixes_destroy_region(c, region_);
}

std::vector<Rect> X11DamageReports::fetch(xcb_connection_t* c) {
    // Subtracting with no repair region copies all the damage into region_ and empties it, so the
    // next drawing sends a new non-empty report.
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    xcb_generic_error_t* error = nullptr;
    auto reply = x11::checkedReply(
        c, xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), &error), &error,
        "xcb_xfixes_fetch_region");
    // The rectangles are in root-window pixels, since the damage watches the root.
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    std::vector<Rect> drawn;
    drawn.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        drawn.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    return drawn;
}

}  // namespace harrowlin::agent::capture
