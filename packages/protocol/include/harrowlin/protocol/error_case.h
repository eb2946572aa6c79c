#pragma once

// The text of an error that names one case of a fixed set, the way the video encoder and decoder
// report theirs: what() is what a client shows and matches on, so both spell it the same way.

#include <cstdint>
#include <string>
#include <string_view>

namespace harrowlin::protocol::error_case {

// "<name>(status: <status>)", the case with the status the failed call returned.
inline std::string withStatus(std::string_view name, std::int32_t status) {
    return std::string(name) + "(status: " + std::to_string(status) + ")";
}

}  // namespace harrowlin::protocol::error_case
