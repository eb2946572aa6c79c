#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlin::agent::TailscaleLocator {

// Where the tailscale tool is installed on Linux, in the order tried.
std::vector<std::string> defaultToolPaths();

// How long one run of the tool may take before its path counts as failed.
inline constexpr std::chrono::milliseconds toolTimeout{5000};

// The tailnet IPv4 address of this machine, from "tailscale ip -4", or nothing. Tries each path
// in order and returns the first address found: a path fails when it is not executable, cannot
// be launched, runs longer than `timeout` (it is then killed), exits non-zero, prints no valid
// UTF-8, or whose first non-empty output line (blanks trimmed) is not an IPv4 address. Standard
// error is read and discarded. Blocks the caller while the tool runs; never throws, logs nothing.
std::optional<std::string> currentIPv4(const std::vector<std::string>& toolPaths,
                                       std::chrono::milliseconds timeout = toolTimeout);
std::optional<std::string> currentIPv4();

// Four groups of one to three decimal digits, each at most 255, joined by single dots. Leading
// zeros are allowed; signs, blanks and empty groups are not.
bool isValidIPv4(std::string_view text);

// The first address without ":" in Self.TailscaleIPs of the tool's "status --json" output, or
// nothing when the document does not have that shape.
std::optional<std::string> parseSelfIPv4(std::span<const std::uint8_t> statusJSON);

}  // namespace harrowlin::agent::TailscaleLocator
