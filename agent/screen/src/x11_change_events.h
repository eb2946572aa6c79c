#pragma once

#include <xcb/xcb.h>

#include <cstdint>

#include "damage_tracker.h"
#include "harrowlin/x11/x11_display.h"
#include "x11_cursor.h"
#include "x11_damage.h"

namespace harrowlin::agent::capture {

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
    ~ChangeEvents();

    // Asks the server to report drawing (XDamage), cursor changes (XFixes), pointer motion
    // (XInput 2) and display changes (RandR), setting up the damage reports and the damage and
    // cursor trackers; whatever is missing is made up for by polling.
    void watch(x11::X11Display& display, X11DamageReports& reports, DamageTracker& damage,
               CursorTracker& cursor);

    struct Seen {
        bool damaged = false;      // something was drawn
        bool cursorShape = false;  // the cursor image changed
        bool motion = false;       // the pointer moved somewhere
        bool layout = false;       // the screen's size or its displays changed
    };

    // Takes every event that has arrived, without waiting.
    Seen read(x11::X11Display& display);

    // Takes an event XCB has already queued, kept for the next read; true when there was one.
    bool takeQueued(xcb_connection_t* c) {
        queued_ = xcb_poll_for_queued_event(c);
        return queued_ != nullptr;
    }

  private:
    xcb_generic_event_t* queued_ = nullptr;  // taken from XCB's queue before sleeping
};

}  // namespace harrowlin::agent::capture
