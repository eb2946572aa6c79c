#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace harrowlin::agent::x11 {

// No X display to open: none is named (DISPLAY unset), or the one named cannot be reached. What
// needs a display is unavailable then, which is not a fault of the agent.
class DisplayUnavailable : public std::system_error {
  public:
    using std::system_error::system_error;
};

// One display as the desktop arranges it: a rectangle in root-window pixels.
struct DisplayGeometry {
    std::uint32_t id = 0;
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool isMain = false;

    bool operator==(const DisplayGeometry&) const = default;
};

// The list of displays, for code that needs only their geometry (the dispatcher, the input logic),
// so that it can be tested with a fixed list. Implementations are safe to call from any thread.
class DisplayDirectory {
  public:
    virtual ~DisplayDirectory() = default;

    // The displays in the order the desktop lists them; at most one has isMain set. May throw the
    // platform's error.
    virtual std::vector<DisplayGeometry> displays() const = 0;
};

// The display marked main, else the first; nothing for an empty list.
std::optional<DisplayGeometry> mainDisplay(const std::vector<DisplayGeometry>& displays);

// The display with that id, or nothing.
std::optional<DisplayGeometry> displayWithID(const std::vector<DisplayGeometry>& displays,
                                             std::uint32_t id);

}  // namespace harrowlin::agent::x11
