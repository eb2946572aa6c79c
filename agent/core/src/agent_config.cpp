/*
 * Maps each service kind to its text name and back; fromRawValue tries each kind in allCases
 * against rawValue, and mvpDefault turns that same list into a set.
 */
#include "harrowlin/core/agent_config.h"

namespace harrowlin::agent::service_kind {

std::string_view rawValue(ServiceKind kind) {
    switch (kind) {
        case ServiceKind::screen:
            return "screen";
        case ServiceKind::input:
            return "input";
        case ServiceKind::file:
            return "file";
        case ServiceKind::terminal:
            return "terminal";
    }
    // Reached only by a value outside the four named cases, which gets the empty text.
    return {};
}

std::optional<ServiceKind> fromRawValue(std::string_view raw) {
    for (ServiceKind kind : allCases) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::set<ServiceKind> mvpDefault() {
    return {allCases.begin(), allCases.end()};
}

}  // namespace harrowlin::agent::service_kind
