#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harrowlin::protocol {

// Where a service listens, as its --listen option gives it.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

// "HOST:PORT", an IPv6 host in brackets ("[::1]:8443"); port 0 lets the system choose. Throws
// std::invalid_argument saying what --listen expects.
ListenAddress parseListenAddress(std::string_view text);

}  // namespace harrowlin::protocol
