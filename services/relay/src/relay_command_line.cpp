#include "harrowlin/relay/relay_command_line.h"

#include "harrowlin/protocol/key_file.h"
#include "harrowlin/protocol/listen_address.h"

namespace harrowlin::relay {

namespace {

void parseListen(std::string_view text, RelayCommandLine& out) {
    try {
        auto address = protocol::parseListenAddress(text);
        out.host = std::move(address.host);
        out.port = address.port;
    } catch (const std::invalid_argument& error) {
        throw RelayCommandLineError(error.what());
    }
}

}  // namespace

RelayCommandLine parseRelayCommandLine(std::span<const std::string_view> arguments) {
    RelayCommandLine commandLine;
    bool listen = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        auto value = [&]() -> std::string {
            if (i + 1 == arguments.size())
                throw RelayCommandLineError(std::string(argument) + " expects a value");
            return std::string(arguments[++i]);
        };
        if (argument == "--listen") {
            parseListen(value(), commandLine);
            listen = true;
        } else if (argument == "--cert") {
            commandLine.certificateFile = value();
        } else if (argument == "--key") {
            commandLine.keyFile = value();
        } else if (argument == "--token-key") {
            commandLine.tokenKeyFile = value();
        } else if (argument == "--help" || argument == "-h") {
            commandLine.showHelp = true;
        } else {
            throw RelayCommandLineError("unknown option \"" + std::string(argument) + "\"");
        }
    }
    if (commandLine.showHelp) return commandLine;
    if (!listen) throw RelayCommandLineError("--listen HOST:PORT is required");
    if (commandLine.certificateFile.has_value() != commandLine.keyFile.has_value()) {
        throw RelayCommandLineError("--cert and --key go together");
    }
    return commandLine;
}

std::string relayUsage(std::string_view programName) {
    std::string usage = "usage: ";
    usage.append(programName)
        .append(" --listen HOST:PORT [--cert FILE --key FILE] [--token-key FILE]\n");
    usage +=
        "\n"
        "Passes messages between Harrowlin agents and their clients over WebSocket.\n"
        "\n"
        "  --listen HOST:PORT  address to listen on (port 0: any free port; IPv6 as [::1]:PORT)\n"
        "  --cert FILE         certificate chain (PEM); with --key the relay speaks wss:// only\n"
        "  --key FILE          the certificate's private key (PEM)\n"
        "  --token-key FILE    key for client tokens (at least 16 bytes; one trailing line feed\n"
        "                      is not part of it). Without it every client token is admitted:\n"
        "                      only for a private network or tests.\n"
        "  -h, --help          show this text\n"
        "\n"
        "Paths:\n"
        "  /relay/<fingerprint>        the agent's control link; with ?token=... a client's\n"
        "  /relay/<fingerprint>-media  the agent's media link; with ?token=... a viewer's\n"
        "The fingerprint is 64 lowercase hex digits. An agent's link replaces an older one on\n"
        "the same path. One client per agent control link; when it leaves, the agent's link is\n"
        "closed and the agent joins again. Any number of viewers get every media record.\n"
        "\n"
        "Tokens:\n"
        "  token   = B64URL(payload) \".\" B64URL(HMAC-SHA256(key, B64URL(payload)))\n"
        "  payload = {\"room\":\"<fingerprint>\",\"exp\":<expiry, integer Unix seconds>}\n"
        "B64URL is base64url without padding; the MAC covers the first part's ASCII text. A token\n"
        "is valid when the MAC matches, \"room\" is the path's fingerprint and \"exp\" is later "
        "than\n"
        "now.\n";
    return usage;
}

std::string readSmallFile(const std::string& path, std::size_t maxBytes) {
    try {
        return protocol::key_file::readSmallFile(path, maxBytes);
    } catch (const protocol::key_file::KeyFileError& error) {
        throw RelayCommandLineError(error.what());
    }
}

protocol::Bytes tokenKeyFromFile(std::string contents) {
    try {
        return protocol::key_file::relayTokenKey(std::move(contents));
    } catch (const protocol::key_file::KeyFileError& error) {
        throw RelayCommandLineError(error.what());
    }
}

}  // namespace harrowlin::relay
