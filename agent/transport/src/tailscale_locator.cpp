#include "harrowlin/transport/tailscale_locator.h"

#include <unistd.h>

#include <system_error>

#include "harrowlin/core/child_process.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/json_coding.h"
#include "harrowlin/protocol/utf8.h"

namespace harrowlin::agent::TailscaleLocator {

namespace {

using Clock = std::chrono::steady_clock;

// The tool prints one short line; anything past this is read and dropped so that a runaway tool
// cannot grow the agent's memory.
constexpr std::size_t kMaxOutput = 64 * 1024;

// Runs `path ip -4` and returns its standard output when it exits with status 0 within the
// deadline; nothing otherwise. A timed-out tool is killed together with whatever it started.
std::optional<protocol::Bytes> runTool(const std::string& path, Clock::time_point deadline) {
    try {
        ProcessResult ran =
            runProcess(path, {path, "ip", "-4"}, {.deadline = deadline, .maxOutput = kMaxOutput});
        if (ran.timedOut || ran.signaled || ran.status != 0) return std::nullopt;
        return std::move(ran.stdout);
    } catch (const std::system_error&) {
        return std::nullopt;  // could not be launched or watched: a failed path
    }
}

bool isNewline(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Tab and the Unicode space separators.
bool isBlank(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The address on the first non-empty line of the tool's output, if that line holds one.
std::optional<std::string> addressFromOutput(const protocol::Bytes& output) {
    const auto text = protocol::utf8::decode(output);
    if (!text) return std::nullopt;
    auto begin = text->begin();
    while (begin != text->end() && isNewline(*begin)) ++begin;
    if (begin == text->end()) return std::nullopt;
    auto end = begin;
    while (end != text->end() && !isNewline(*end)) ++end;
    while (begin != end && isBlank(*begin)) ++begin;
    while (end != begin && isBlank(*(end - 1))) --end;
    std::string line;
    for (auto it = begin; it != end; ++it) {
        if (*it > 0x7F) return std::nullopt;  // no address has characters beyond ASCII
        line.push_back(static_cast<char>(*it));
    }
    if (!isValidIPv4(line)) return std::nullopt;
    return line;
}

}  // namespace

std::vector<std::string> defaultToolPaths() {
    return {"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"};
}

std::optional<std::string> currentIPv4(const std::vector<std::string>& toolPaths,
                                       std::chrono::milliseconds timeout) {
    for (const auto& path : toolPaths) {
        if (::access(path.c_str(), X_OK) != 0) continue;
        const auto output = runTool(path, Clock::now() + timeout);
        if (!output) continue;
        if (auto address = addressFromOutput(*output)) return address;
    }
    return std::nullopt;
}

std::optional<std::string> currentIPv4() {
    return currentIPv4(defaultToolPaths());
}

bool isValidIPv4(std::string_view text) {
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (++pieces > 4) return false;
        if (piece.empty() || piece.size() > 3) return false;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 4;
}

std::optional<std::string> parseSelfIPv4(std::span<const std::uint8_t> statusJSON) {
    try {
        const std::string_view text(reinterpret_cast<const char*>(statusJSON.data()),
                                    statusJSON.size());
        const boost::json::value root = protocol::json::parse(text, "tailscale status");
        const auto* self = root.is_object() ? root.get_object().if_contains("Self") : nullptr;
        if (!self || !self->is_object()) return std::nullopt;
        const auto* ips = self->get_object().if_contains("TailscaleIPs");
        if (!ips) return std::nullopt;
        const auto addresses = protocol::json::decodeValue<std::vector<std::string>>(
            *ips, protocol::json::Location("tailscale status"));
        for (const auto& address : addresses) {
            if (address.find(':') == std::string::npos) return address;
        }
    } catch (const protocol::DecodingError&) {
        // Not the shape the tool prints: no address.
    }
    return std::nullopt;
}

}  // namespace harrowlin::agent::TailscaleLocator
