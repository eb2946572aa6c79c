#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harrowlin::agent {

// A 256-bit key tied to this machine, so that what it seals is useless on another one.
namespace MachineKey {

using Key = std::array<std::uint8_t, 32>;

// Used when the machine has no identifier, so every such machine derives the same key.
inline constexpr std::string_view kFallbackIdentifier = "razedadar-standby-nodes";

// SHA-256 of "<identifier>|<salt>" for this machine's identifier (or the fallback one).
Key derive(std::string_view salt);

// The same for a given identifier; nothing stands for the fallback one.
Key derive(const std::optional<std::string>& identifier, std::string_view salt);

// The systemd machine id from /etc/machine-id, else /var/lib/dbus/machine-id, without its line
// feed; nothing when neither holds one.
std::optional<std::string> machineIdentifier();

}  // namespace MachineKey
}  // namespace harrowlin::agent
