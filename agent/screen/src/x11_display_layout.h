#pragma once

#include <cstdint>
#include <optional>

#include "capture_rect.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent::capture {

// Display layout: which display is captured, where it lies in root pixels and what size the
// pictures have. Follows the RandR display list, falls back to the main display when the one asked
// for is missing and to the root window without RandR 1.5. Used by start() before the capture
// thread exists, then by the capture thread only.
struct DisplayLayout {
    std::optional<std::int64_t> maxWidth, maxHeight;
    std::optional<std::uint32_t> displayID;

    bool available = false;     // a display is there to capture
    Rect monitor;               // its rectangle in root pixels
    X11FrameSource::Size size;  // delivered picture size
    bool scaled = false;        // else the picture is the monitor's top-left corner of that size
    Rect area;                  // what is read, in root pixels; tiles are placed relative to it
    bool rootLogged = false;
    bool fallbackLogged = false;

    // The area in its own coordinates, which tiles and damage use.
    Rect bounds() const { return {0, 0, area.width, area.height}; }

    // The display to capture: the one asked for, else the main one; nothing when there is none.
    std::optional<x11::DisplayGeometry> choose(x11::X11Display& display, AgentLog& log);

    // Takes up the display's rectangle; true when the pictures change size or place.
    bool take(const x11::DisplayGeometry& chosen);
};

}  // namespace harrowlin::agent::capture
