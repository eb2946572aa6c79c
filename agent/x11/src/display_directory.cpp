/*
 * Two lookups over a display list, each returning a copy of the match. mainDisplay prefers the
 * first entry with isMain set and falls back to the front entry; displayWithID returns the first
 * entry whose id matches.
 */
#include "harrowlin/x11/display_directory.h"

#include <algorithm>

namespace harrowlin::agent::x11 {

std::optional<DisplayGeometry> mainDisplay(const std::vector<DisplayGeometry>& displays) {
    auto main =
        std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.isMain; });
    if (main != displays.end()) return *main;
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

std::optional<DisplayGeometry> displayWithID(const std::vector<DisplayGeometry>& displays,
                                             std::uint32_t id) {
    auto found =
        std::find_if(displays.begin(), displays.end(), [id](const auto& d) { return d.id == id; });
    if (found == displays.end()) return std::nullopt;
    return *found;
}

}  // namespace harrowlin::agent::x11
