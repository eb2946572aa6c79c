#pragma once

// The message a later launch hands its URLs over in: the URLs, one per line, ended by an empty
// line.

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

namespace harrowlin::app::hand_over_message {

// The message of the URLs; those that are empty or hold a line break are left out, since they
// would split or end it (and are no URLs anyway).
std::string encode(const std::vector<std::string>& urls);

// Lines up to the first empty one; nothing when the message has not ended yet.
std::optional<std::vector<std::string>> parse(const QByteArray& bytes);

}  // namespace harrowlin::app::hand_over_message
