/*
 * Turns the agent program's arguments into an AgentCommandLine and renders the usage text and the
 * banner printed once the agent serves. parseAgentCommandLine reads the arguments left to right,
 * taking the next argument as the value of options that need one, then checks how the options
 * combine. runtimeOptions() hands the result to AgentRuntime. servingReport formats the
 * AgentServingInfo that a start returns as aligned rows, then optionally a QR code of the pairing
 * link.
 */
#include "harrowlin/runtime/agent_command_line.h"

#include <charconv>

#include "harrowlin/core/terminal_qr_code.h"
#include "harrowlin/transport/relay_connector.h"

namespace harrowlin::agent {
namespace {

std::uint16_t parsePort(std::string_view text) {
    unsigned value = 0;
    // from_chars takes no sign or whitespace, so "+80" or " 80" fails. A trailing character
    // ("80x") leaves end short of the text's end. A number beyond unsigned sets an error. "0" and
    // "70000" parse but fail the range check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
        value > 65535) {
        throw CommandLineError("--port expects a port number from 1 to 65535, not \"" +
                               std::string(text) + "\"");
    }
    // The range check above keeps this narrowing exact.
    return static_cast<std::uint16_t>(value);
}

}  // namespace

AgentRuntime::Options AgentCommandLine::runtimeOptions() const {
    AgentRuntime::Options options;
    // The services always come from service_kind::mvpDefault(); no option selects them.
    options.config = {controlPort, service_kind::mvpDefault()};
    options.relayBase = relayBase;
    options.relayAccess = relayAccess;
    options.resetPairing = resetPairing;
    return options;
}

AgentCommandLine parseAgentCommandLine(std::span<const std::string_view> arguments) {
    AgentCommandLine commandLine;
    // An option may repeat. The last --port, --relay-base or file wins, and a repeated flag
    // changes nothing.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--port") {
            // A value-taking option in last place throws. Otherwise the next argument is its value
            // even if it looks like an option, so "--port --help" fails in parsePort.
            if (i + 1 == arguments.size()) throw CommandLineError("--port expects a port number");
            commandLine.controlPort = parsePort(arguments[++i]);
        } else if (argument == "--relay-base") {
            if (i + 1 == arguments.size()) throw CommandLineError("--relay-base expects a URL");
            const std::string_view base = arguments[++i];
            // Checked here, so that a mistyped base is said at once rather than joining nothing.
            if (!isRelayURL(std::string(base) + "/relay/x")) {
                throw CommandLineError("--relay-base expects a ws:// or wss:// URL, not \"" +
                                       std::string(base) + "\"");
            }
            // AgentRuntime::relayURL yields nothing for a base with a query or fragment, so such a
            // base would join no relay at all.
            if (base.find_first_of("?#") != std::string_view::npos) {
                throw CommandLineError("--relay-base takes no query or fragment, not \"" +
                                       std::string(base) + "\"");
            }
            commandLine.relayBase = std::string(base);
        } else if (argument == "--relay-token-file" || argument == "--relay-ca") {
            if (i + 1 == arguments.size())
                throw CommandLineError(std::string(argument) + " expects a file");
            // The flag picks the RelayAccess field; both are optional and stay empty unless given.
            auto& file = argument == "--relay-ca" ? commandLine.relayAccess.caFile
                                                  : commandLine.relayAccess.tokenFile;
            file = std::string(arguments[++i]);
        } else if (argument == "--reset-pairing") {
            commandLine.resetPairing = true;
        } else if (argument == "--print-fingerprint") {
            commandLine.printFingerprint = true;
        } else if (argument == "--version") {
            commandLine.showVersion = true;
        } else if (argument == "--help" || argument == "-h") {
            commandLine.showHelp = true;
        } else {
            throw CommandLineError("unknown option \"" + std::string(argument) + "\"");
        }
    }
    // Checked after the loop, so option order does not matter: "--relay-ca F --relay-base U" is
    // accepted.
    if (!commandLine.relayBase &&
        (commandLine.relayAccess.tokenFile || commandLine.relayAccess.caFile))
        throw CommandLineError("--relay-token-file and --relay-ca go with --relay-base");
    // It serves nothing; a reset beside it would change what it prints without saying so.
    if (commandLine.printFingerprint && commandLine != AgentCommandLine{.printFingerprint = true})
        throw CommandLineError("--print-fingerprint takes no other option");
    // --help and --version are not checked against other options. main acts on help first, then
    // version, then the fingerprint.
    return commandLine;
}

std::string agentUsage(std::string_view programName) {
    std::string usage = "usage: ";
    usage.append(programName)
        .append(" [--port N] [--relay-base URL [--relay-token-file FILE] [--relay-ca FILE]]\n")
        .append("       [--reset-pairing]\n")
        .append("       ")
        .append(programName)
        .append(" --print-fingerprint\n");
    // The default port shown comes from kDefaultControlPort, so the text follows the constant.
    usage +=
        "\n"
        "Serves this computer's screen, input, files, terminals and clipboard to paired\n"
        "clients until interrupted (Ctrl+C or SIGTERM).\n"
        "\n"
        "  --port N         control port (default " +
        std::to_string(kDefaultControlPort) +
        "); the media port is N + 1\n"
        "  --relay-base URL also join the relay service at this ws:// or wss:// URL, for\n"
        "                   clients that cannot reach this computer directly\n"
        "  --relay-token-file FILE\n"
        "                   the agent token that the relay's operator minted for this agent\n"
        "                   (harrowlin-relay --mint-agent-token); read again at each new link\n"
        "  --relay-ca FILE  also trust the certificates in this PEM file for the relay (one\n"
        "                   it signed itself)\n"
        "  --reset-pairing  make a new pairing code; clients paired before must pair again,\n"
        "                   and the fingerprint changes, so the relay's agent token for the\n"
        "                   old one no longer admits this agent\n"
        "  --print-fingerprint\n"
        "                   print this agent's pairing fingerprint (the relay's operator mints\n"
        "                   the agent token for it) and exit\n"
        "  --version        print the version and exit\n"
        "  -h, --help       show this text\n";
    return usage;
}

namespace {

bool isLoopback(std::string_view address) {
    // Only a "127." prefix or the exact text "::1" counts. This only changes the mode row's
    // wording.
    return address.starts_with("127.") || address == "::1";
}

}  // namespace

std::string servingReport(const AgentServingInfo& info, bool pairingReset) {
    std::string report = "Harrowlin agent serving\n";
    auto row = [&report](std::string_view label, std::string_view value) {
        report.append("  ").append(label);
        // Values start two columns past the longest label: "pairing code" (12 characters) gets 2
        // spaces. A label of 14 characters or more still gets 1 space.
        report.append(label.size() < 14 ? 14 - label.size() : 1, ' ');
        report.append(value).append("\n");
    };
    row("address", info.controlAddress);
    row("control port", std::to_string(info.controlPort));
    // "-" marks a run that reported no media port.
    row("media port", info.mediaPort ? std::to_string(*info.mediaPort) : "-");
    // The mode stays what the runtime reports to other programs; the banner says what it means.
    row("mode", isLoopback(info.controlAddress)
                    ? "loopback only (no tailnet address found): reachable from this computer"
                      " or through a relay"
                    : info.mode);
    row("pairing code", info.pairingCode);
    row("fingerprint", info.pairingFingerprint);
    // "-" when the runtime built no link, which it does only with an advertised address and a
    // media port.
    row("pairing link", info.pairingLink.value_or("-"));
    if (info.relayURL) row("relay", *info.relayURL);
    if (pairingReset) {
        report +=
            "\nThe pairing was reset: clients paired before must pair again, and a relay's agent\n"
            "token minted for the old fingerprint no longer admits this agent; its operator mints\n"
            "one for the fingerprint above.\n";
    }

    if (info.pairingLink) {
        // When asciiString returns nothing, the QR section is left out without a message, and the
        // link stays in the row above.
        if (auto qr = TerminalQRCode::asciiString(*info.pairingLink, 2)) {
            report.append("\nScan the pairing link with the phone:\n\n").append(*qr).append("\n");
        }
    }
    return report;
}

}  // namespace harrowlin::agent
