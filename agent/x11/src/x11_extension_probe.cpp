/*
 * Reports whether the X server that DISPLAY names offers an extension, using one short-lived
 * connection that is closed whatever the outcome.
 */
#include "harrowlin/x11/x11_extension_probe.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace harrowlin::agent::x11 {

bool displayHasExtension(const char* extension) {
    const char* display = std::getenv("DISPLAY");
    // An unset or empty DISPLAY answers false without trying to connect.
    if (display == nullptr || *display == '\0') return false;
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    bool present = false;
    if (!xcb_connection_has_error(connection)) {
        const auto cookie = xcb_query_extension(
            connection, static_cast<std::uint16_t>(std::strlen(extension)), extension);
        // A null reply, as when the query fails, leaves present false.
        if (auto* reply = xcb_query_extension_reply(connection, cookie, nullptr)) {
            present = reply->present != 0;
            std::free(reply);
        }
    }
    // xcb_connect hands back a connection object even when it fails, so it is disconnected on
    // every path.
    xcb_disconnect(connection);
    return present;
}

}  // namespace harrowlin::agent::x11
