#pragma once

#include <optional>
#include <string>

namespace harrowlin::agent {

// How the agent's relay links prove who they are and whom they trust.
struct RelayAccess {
    // A file holding the agent token that the relay's operator minted, read again each time a
    // link opens, so that it can be replaced without a restart. Without one the links carry no
    // token, as a relay without a token key takes them.
    std::optional<std::string> tokenFile;
    // A PEM file of certificates trusted for the relay besides the system's (a self-signed
    // relay's own certificate, say).
    std::optional<std::string> caFile;

    bool operator==(const RelayAccess&) const = default;
};

}  // namespace harrowlin::agent
