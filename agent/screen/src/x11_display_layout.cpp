#include "x11_display_layout.h"

#include <string>
#include <system_error>
#include <vector>

namespace harrowlin::agent::capture {

std::optional<x11::DisplayGeometry> DisplayLayout::choose(x11::X11Display& display, AgentLog& log) {
    std::vector<x11::DisplayGeometry> displays;
    try {
        displays = display.displays();
    } catch (const std::system_error& e) {
        if (e.code() !=
            std::error_code(XCB_CONN_CLOSED_EXT_NOTSUPPORTED, x11::connectionErrorCategory()))
            throw;
        // Without RandR 1.5 there are no monitors to choose from: the root window is the one
        // display.
        const auto root = display.rootSize();
        if (!rootLogged)
            log.info("no RandR 1.5 on X display " + display.displayName() +
                     "; capturing the root window");
        rootLogged = true;
        return x11::DisplayGeometry{0, "Display 1", 0, 0, root.width, root.height, true};
    }
    std::optional<x11::DisplayGeometry> chosen;
    if (displayID) {
        chosen = x11::displayWithID(displays, *displayID);
        // Said once each time the display goes missing, not at every look.
        if (!chosen && !fallbackLogged)
            log.error("displayID " + std::to_string(*displayID) + " not found among " +
                      std::to_string(displays.size()) + " displays; falling back to primary");
        fallbackLogged = !chosen;
    }
    if (!chosen) chosen = x11::mainDisplay(displays);
    return chosen;
}

bool DisplayLayout::take(const x11::DisplayGeometry& chosen) {
    const Rect newMonitor{chosen.x, chosen.y, chosen.width, chosen.height};
    const auto newSize =
        X11FrameSource::fittedSize(chosen.width, chosen.height, maxWidth, maxHeight);
    if (available && newMonitor == monitor && newSize == size) return false;
    available = true;
    monitor = newMonitor;
    size = newSize;
    // Only shrinking scales; rounding a side down to even crops its last pixel instead.
    scaled =
        size != X11FrameSource::fittedSize(chosen.width, chosen.height, std::nullopt, std::nullopt);
    area = scaled ? monitor
                  : Rect{monitor.x, monitor.y, static_cast<int>(size.width),
                         static_cast<int>(size.height)};
    return true;
}

}  // namespace harrowlin::agent::capture
