#pragma once

#include <cstddef>

namespace harrowlin::sdk::detail {

// The longest control message the SDK takes from an agent or a relay: the agent's largest (a
// clipboard of 256 MiB, Base64 inside its envelope) stays below it. A frame or websocket message
// announcing more ends the connection instead of being held.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{512} << 20;

}  // namespace harrowlin::sdk::detail
