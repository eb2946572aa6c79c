#pragma once

#include <string>

namespace harrowlin::app {

// The command that a control URL names: its host, else its first path segment, in any letter
// case; the scheme, the rest of the path and the query do not count.
enum class ControlCommand { start, stop, quit, unknown };

ControlCommand controlCommand(const std::string& url);

}  // namespace harrowlin::app
