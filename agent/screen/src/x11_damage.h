#pragma once

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <vector>

#include "capture_rect.h"

namespace harrowlin::agent::capture {

// XDamage's reports of drawing on the root window, fetched as rectangles in root pixels. Set up
// by start() before the capture thread exists, then used by that thread only.
class X11DamageReports {
  public:
    bool created() const { return damage_ != XCB_NONE; }

    // Asks for one event when the root window's damage stops being empty. XFixes and XDamage
    // have had their versions asked.
    void create(xcb_connection_t* c, xcb_window_t root);
    void destroy(xcb_connection_t* c);

    // What was drawn since the last look; the damage is emptied.
    std::vector<Rect> fetch(xcb_connection_t* c);

  private:
    xcb_damage_damage_t damage_ = XCB_NONE;
    xcb_xfixes_region_t region_ = XCB_NONE;  // receives the damage at each look
};

}  // namespace harrowlin::agent::capture
