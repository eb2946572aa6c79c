/*
 * Parses the relay's command line and builds its help text. parseRelayCommandLine lets
 * program::readServerCommandLine walk the arguments and passes it a callback for the relay's own
 * options. It then checks how the options combine: help or version returns at once, minting a
 * token needs a key and no listen address, and anything else must pass the shared server checks. A
 * bad value or combination throws RelayCommandLineError, and the message names the option
 * involved.
 */
#include "harrowlin/relay/relay_command_line.h"

#include <charconv>
#include <system_error>

#include "relay_target.h"

namespace harrowlin::relay {

namespace {

// The most a connection bound may be set to.
constexpr std::int64_t kMaxConnectionBound = 1'000'000;

}  // namespace

RelayCommandLine parseRelayCommandLine(std::span<const std::string_view> arguments) {
    RelayCommandLine commandLine;
    // The callback returns true for an option it handled and false for one it does not know;
    // value() gives that option's argument.
    program::readServerCommandLine(
        arguments, commandLine, [&](std::string_view option, const program::OptionValue& value) {
            if (option == "--token-key") {
                commandLine.tokenKeyFile = value();
            } else if (option == "--mint-agent-token" || option == "--mint-client-token") {
                // Only one token may be minted per run, so a second mint option throws, even one
                // of the same kind.
                if (commandLine.mintToken)
                    throw RelayCommandLineError(
                        "one token at a time: --mint-agent-token or "
                        "--mint-client-token");
                // The room is checked before it is stored, so a mint request always holds a valid
                // fingerprint.
                const std::string room = value();
                if (!isRelayRoom(room)) {
                    throw RelayCommandLineError(std::string(option) +
                                                " expects the agent's fingerprint (64 lowercase "
                                                "hex digits), not \"" +
                                                room + "\"");
                }
                using Role = RelayCommandLine::TokenRole;
                // The role follows from which option matched; the fingerprint becomes the token's
                // room.
                commandLine.mintToken = RelayCommandLine::MintToken{
                    option == "--mint-agent-token" ? Role::agent : Role::client, room};
            } else if (option == "--max-connections") {
                // Both connection limits must be positive and no more than kMaxConnectionBound,
                // which is 1,000,000.
                commandLine.maxConnections = static_cast<std::size_t>(
                    program::readPositive(option, value(), kMaxConnectionBound));
            } else if (option == "--max-connections-per-address") {
                commandLine.maxConnectionsPerAddress = static_cast<std::size_t>(
                    program::readPositive(option, value(), kMaxConnectionBound));
            } else if (option == "--lifetime") {
                const std::string days = value();
                unsigned count = 0;
                // The whole text must be digits: "30d" stops at 'd', so end falls short of the
                // string's end, and a number too large for unsigned sets an error.
                const auto [end, error] =
                    std::from_chars(days.data(), days.data() + days.size(), count);
                // An empty string is rejected here, and so are values outside 1 to 36500.
                if (days.empty() || error != std::errc{} || end != days.data() + days.size() ||
                    count < 1 || count > 36500) {
                    throw RelayCommandLineError("--lifetime expects days from 1 to 36500, not \"" +
                                                days + "\"");
                }
                // The multiplication is done in 64 bits: 36500 days is 3,153,600,000 seconds,
                // which does not fit in a 32-bit int. The default 365 days gives 31,536,000
                // seconds.
                commandLine.tokenLifetimeSeconds = std::int64_t{count} * 24 * 60 * 60;
            } else {
                // Returning false leaves an unknown option to readServerCommandLine.
                return false;
            }
            return true;
        });
    // With help or version the program only prints text, so no other combination of options is
    // checked.
    if (commandLine.showHelp || commandLine.showVersion) return commandLine;
    if (commandLine.mintToken) {
        // The option's name is rebuilt from the role because the text the option was given under
        // is no longer at hand here.
        const std::string option = commandLine.mintToken->role == RelayCommandLine::TokenRole::agent
                                       ? "--mint-agent-token"
                                       : "--mint-client-token";
        // A token cannot be signed without a key.
        if (!commandLine.tokenKeyFile)
            throw RelayCommandLineError(option + " needs --token-key FILE");
        // Minting prints a token and exits, so it refuses to run alongside a listening server.
        if (commandLine.listen)
            throw RelayCommandLineError(option + " serves nothing: no --listen");
        return commandLine;
    }
    // Only when the relay will serve are the shared server options required, such as the listen
    // address.
    program::requireServerOptions(commandLine);
    return commandLine;
}

// Builds the usage lines and the full help text: listen options, token minting, link paths and the
// token format.
std::string relayUsage(std::string_view programName) {
    std::string usage = "usage: ";
    // The second usage line is indented by the program name's length, so its options line up under
    // the first line's.
    usage.append(programName)
        .append(" --listen HOST:PORT [--cert FILE --key FILE] [--token-key FILE]\n")
        .append("       ")
        .append(std::string(programName.size(), ' '))
        .append(" [--max-connections N] [--max-connections-per-address N]\n")
        .append("       ")
        .append(programName)
        .append(" --mint-agent-token FINGERPRINT --token-key FILE [--lifetime DAYS]\n")
        .append("       ")
        .append(programName)
        .append(" --mint-client-token FINGERPRINT --token-key FILE [--lifetime DAYS]\n");
    usage +=
        "\n"
        "Passes messages between Harrowlin agents and their clients over WebSocket.\n"
        "\n"
        "  --listen HOST:PORT  address to listen on (port 0: any free port; IPv6 as [::1]:PORT)\n"
        "  --cert FILE         certificate chain (PEM); with --key the relay speaks wss:// only\n"
        "  --key FILE          the certificate's private key (PEM)\n"
        "  --token-key FILE    key for client and agent tokens (at least 16 bytes; one trailing\n"
        "                      line feed is not part of it). Without it every link is admitted:\n"
        "                      only for a private network or tests.\n"
        "  --max-connections N  connections held at once (default 10000); beyond it a new\n"
        "                      connection is closed at once\n"
        "  --max-connections-per-address N\n"
        "                      connections held at once from one address (default 256)\n"
        "  --mint-agent-token FINGERPRINT\n"
        "                      print an agent token for the agent with this fingerprint, signed\n"
        "                      with --token-key, and exit; the agent reads it with\n"
        "                      --relay-token-file\n"
        "  --mint-client-token FINGERPRINT\n"
        "                      print a client token for that agent's room and exit, for trying\n"
        "                      a client without an account service (which issues them)\n"
        "  --lifetime DAYS     how long a minted token is valid (default 365)\n"
        "  --version           print the version and exit\n"
        "  -h, --help          show this text\n"
        "\n"
        "Paths:\n"
        "  /relay/<fingerprint>?token=...        a client's control link\n"
        "  /relay/<fingerprint>-media?token=...  a viewer's media link\n"
        "  ...?agent&token=...                   the agent's own links on the same paths\n"
        "The fingerprint is 64 lowercase hex digits. With a token key a client link needs a\n"
        "client token and an agent link an agent token. An agent's link replaces an older one\n"
        "on the same path, and a client's the older client's. One client per agent control\n"
        "link; when it leaves, the agent's link is closed and the agent joins again. Any number\n"
        "of viewers get every media record.\n"
        "\n"
        "Tokens:\n"
        "  token   = B64URL(payload) \".\" B64URL(HMAC-SHA256(key, B64URL(payload)))\n"
        "  payload = {\"room\":\"<fingerprint>\",\"exp\":<expiry, integer Unix seconds>}\n"
        "An agent token's payload also holds \"role\":\"agent\"; a client token holds no role.\n"
        "B64URL is base64url without padding; the MAC covers the first part's ASCII text. A token\n"
        "is valid when the MAC matches, \"room\" is the path's fingerprint, \"exp\" is later than\n"
        "now and the role is the link's.\n";
    return usage;
}

}  // namespace harrowlin::relay
