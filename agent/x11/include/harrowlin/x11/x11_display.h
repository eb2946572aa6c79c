#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "harrowlin/x11/display_directory.h"

namespace harrowlin::agent::x11 {

// Errors of an X connection (xcb_connection_has_error codes) and X protocol errors (error codes of
// the core protocol and its extensions), for std::system_error.
const std::error_category& connectionErrorCategory();
const std::error_category& protocolErrorCategory();

struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
// A reply or event that XCB allocated.
template <class T>
using XcbPtr = std::unique_ptr<T, XcbFree>;

// Throws the X error in *error (protocol category), or the connection's error when there is no
// reply and no error, with call in the message.
[[noreturn]] void throwXcbFailure(xcb_connection_t* connection, xcb_generic_error_t* error,
                                  std::string_view call);

// Owns a reply of an xcb_*_reply call made with &error; throws when the request failed.
//   auto geometry = checkedReply(c, xcb_get_geometry_reply(c, cookie, &error), &error,
//   "xcb_get_geometry");
template <class T>
XcbPtr<T> checkedReply(xcb_connection_t* connection, T* reply, xcb_generic_error_t** error,
                       std::string_view call) {
    if (reply == nullptr || *error != nullptr) {
        std::free(reply);
        throwXcbFailure(connection, *error, call);
    }
    return XcbPtr<T>(reply);
}

// Sends nothing; throws when the checked request behind cookie failed.
void checkRequest(xcb_connection_t* connection, xcb_void_cookie_t cookie, std::string_view call);

// The product name of an EDID block (display descriptor 0xFC), without its line feed and padding;
// nothing when the block is not an EDID or carries no name.
std::optional<std::string> edidProductName(std::span<const std::uint8_t> edid);

// One connection to an X display and its first screen, shared by the display list, input
// injection, the clipboard and screen capture. The connection is closed with the object.
//
// Displays are RandR 1.5 monitors in root-window pixels. A display's id is the RandR id of the
// monitor's first output; a monitor without outputs (a virtual one, made with
// "xrandr --setmonitor ... none") gets its name atom with the top bit set, which no XID or atom
// has. Its name is the output's EDID product name, else the output's name, else "Display <n>" by
// position from 1. The main display is the one holding the primary output, else the first.
//
// XCB connections are thread-safe and this object does not change after construction, so its
// methods may be called from any thread at once.
class X11Display : public DisplayDirectory {
  public:
    // Opens the named display (":1"), or $DISPLAY when the name is empty. Throws
    // DisplayUnavailable when no display is named or it cannot be opened, std::system_error when
    // it has no such screen.
    explicit X11Display(std::string_view displayName = {});
    ~X11Display() override;
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // The display name as opened, e.g. ":1".
    const std::string& displayName() const { return displayName_; }
    xcb_connection_t* connection() const { return connection_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }

    // The root window's current size in pixels (it follows RandR resizes).
    struct Size {
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool operator==(const Size&) const = default;
    };
    Size rootSize() const;

    // Whether the server offers the extension (cached by XCB after the first ask).
    bool hasExtension(xcb_extension_t& extension) const;

    // The atom of a name, created when missing.
    xcb_atom_t atom(std::string_view name) const;

    // The RandR primary output, or nothing when none is set.
    std::optional<xcb_randr_output_t> primaryOutput() const;

    // The active RandR monitors (see the class comment). Throws when RandR 1.5 is missing.
    std::vector<DisplayGeometry> displays() const override;

  private:
    std::string displayName_;
    xcb_connection_t* connection_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
};

}  // namespace harrowlin::agent::x11
