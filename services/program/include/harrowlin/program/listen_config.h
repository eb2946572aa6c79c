#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace harrowlin::program {

// Where a service program's server listens and with what TLS material: the part of the relay's
// and the account service's configurations that their command lines fill alike
// (configureServer).
struct ListenConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system chooses
    // PEM texts; with both the server speaks TLS only (wss, https).
    std::optional<std::string> certificateChainPem;
    std::optional<std::string> privateKeyPem;
};

}  // namespace harrowlin::program
