/*
 * Parses a --listen value of the form HOST:PORT, splitting at the last colon so that a bracketed
 * IPv6 host keeps its own colons; for example, "[::1]:8080" gives host ::1 and port 8080. Any
 * other shape throws std::invalid_argument that quotes the text.
 */
#include "harrowlin/protocol/listen_address.h"

#include <charconv>

namespace harrowlin::protocol {

ListenAddress parseListenAddress(std::string_view text) {
    const auto colon = text.rfind(':');
    const auto fail = [&] {
        throw std::invalid_argument(
            "--listen expects HOST:PORT (an IPv6 host in brackets), not \"" + std::string(text) +
            "\"");
    };
    // A colon at position 0 would leave the host empty, and host.front() below needs at least one
    // character.
    if (colon == std::string_view::npos || colon == 0) fail();
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') fail();
        host = host.substr(1, host.size() - 2);
    }
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value > 65535)
        fail();
    return {std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace harrowlin::protocol
