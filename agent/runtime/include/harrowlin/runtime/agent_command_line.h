#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "harrowlin/runtime/agent_runtime.h"

namespace harrowlin::agent {

// The control port the agent serves on unless told otherwise; media is one above.
inline constexpr std::uint16_t kDefaultControlPort = 47800;

// What the harrowlin-agent program was asked to do.
struct AgentCommandLine {
    std::uint16_t controlPort = kDefaultControlPort;
    bool resetPairing = false;
    bool showHelp = false;
    std::optional<std::string> relayBase;
    RelayAccess relayAccess;  // --relay-token-file and --relay-ca
    bool showVersion = false;
    // Print the pairing fingerprint, which a relay's operator mints the agent token for, and exit.
    bool printFingerprint = false;

    bool operator==(const AgentCommandLine&) const = default;

    // The runtime's options: this control port, every service, the relay base and the pairing
    // reset as asked.
    AgentRuntime::Options runtimeOptions() const;
};

// A command line the program cannot follow; what() says why.
class CommandLineError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Reads the arguments after the program name: "--port N" (1 to 65535), "--relay-base URL" (a
// ws:// or wss:// URL), "--relay-token-file FILE", "--relay-ca FILE" (both only with a relay
// base), "--reset-pairing", "--print-fingerprint" (alone), "--version", "--help" or "-h". Throws
// CommandLineError for anything else.
AgentCommandLine parseAgentCommandLine(std::span<const std::string_view> arguments);

// The program's usage text, ending in a line feed.
std::string agentUsage(std::string_view programName);

// What the program prints once the agent serves: address, ports, how it is reached (a tailnet, or
// loopback only and why), pairing code, fingerprint and link, the relay URL when it joined one,
// then the link as a QR code for a phone's camera. pairingReset: the pairing was made anew for this
// run, which also says what that invalidated. Ends in a line feed.
std::string servingReport(const AgentServingInfo& info, bool pairingReset = false);

}  // namespace harrowlin::agent
