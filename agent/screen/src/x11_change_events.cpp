/*
 * Subscribes the capture to the X server's change reports and sorts what arrives into the flags of
 * Seen. watch() runs once. It asks each extension that is there for its version before use,
 * selects its events on the root window and stores its event code, switching on damage tracking
 * and cursor watching as it goes. read() drains every event XCB holds, starting with any kept by
 * takeQueued, then checks the connection. Event codes left at 0 make read skip that kind of event.
 */
#include "x11_change_events.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <system_error>

namespace harrowlin::agent::capture {

ChangeEvents::~ChangeEvents() {
    // Frees an event taken by takeQueued but never read; free(nullptr) does nothing.
    std::free(queued_);
}

void ChangeEvents::watch(x11::X11Display& display, X11DamageReports& reports, DamageTracker& damage,
                         CursorTracker& cursor) {
    xcb_connection_t* c = display.connection();
    xcb_generic_error_t* error = nullptr;
    // XDamage is used only together with XFixes, whose regions carry the damage.
    if (display.hasExtension(xcb_damage_id) && display.hasExtension(xcb_xfixes_id)) {
        // XDamage works on XFixes regions; both want their version asked before use.
        x11::checkedReply(
            c, xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &error), &error,
            "xcb_xfixes_query_version");
        x11::checkedReply(
            c, xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), &error), &error,
            "xcb_damage_query_version");
        reports.create(c, display.root());
        damage.tracking = true;
        // Extension event codes are assigned by the server, so each is its first_event plus the
        // event's offset.
        damageNotify = static_cast<std::uint8_t>(
            xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
    }
    if (display.hasExtension(xcb_xfixes_id)) {
        // Cursor watching needs only XFixes; its version is asked here unless the damage branch
        // already did.
        if (!damage.tracking)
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
        // The image is fetched now so the cursor can be drawn before any cursor-change event
        // arrives.
        cursor.fetch(display);
    }

    if (display.hasExtension(xcb_randr_id)) {
        // The display list asked for the version already.
        x11::checkRequest(c,
                          xcb_randr_select_input_checked(c, display.root(),
                                                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                             XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE),
                          "xcb_randr_select_input");
        // Keeps the base code; read adds the offsets of screen-change and RandR notify events.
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
            // The request wants a mask header followed by its mask words; mask_len 1 counts one
            // 32-bit word.
            struct {
                xcb_input_event_mask_t head;
                std::uint32_t bits;
            } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
            x11::checkRequest(c,
                              xcb_input_xi_select_events_checked(c, display.root(), 1, &mask.head),
                              "xcb_input_xi_select_events");
            // XI2 events come as generic events naming their extension by major opcode, so the
            // opcode is stored, not an event code.
            inputOpcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
        }
    }
}

ChangeEvents::Seen ChangeEvents::read(x11::X11Display& display) {
    xcb_connection_t* c = display.connection();
    Seen seen;
    xcb_generic_event_t* event = queued_;
    queued_ = nullptr;
    // The first pass uses the kept event if there is one; each pass frees its event and sets it to
    // nullptr, so the next comes from xcb_poll_for_event until none is left.
    for (; event != nullptr || (event = xcb_poll_for_event(c)) != nullptr; event = nullptr) {
        // The high bit marks events sent by SendEvent; masking it treats them like server events.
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
    // xcb_poll_for_event also returns null when the connection has failed, so the connection is
    // checked after the loop.
    if (int code = xcb_connection_has_error(c))
        throw std::system_error(code, x11::connectionErrorCategory(),
                                "X connection of " + display.displayName());
    return seen;
}

}  // namespace harrowlin::agent::capture
