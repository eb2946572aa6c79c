#include "harrowlin/relay/relay_command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "relay_target.h"

namespace harrowlin::relay {

namespace {

constexpr std::size_t kMinTokenKeyBytes = 16;

void parseListen(std::string_view text, RelayCommandLine& out) {
    const auto colon = text.rfind(':');
    const auto fail = [&] {
        throw RelayCommandLineError(
            "--listen expects HOST:PORT (an IPv6 host in brackets), not \"" + std::string(text) +
            "\"");
    };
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
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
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
        } else if (argument == "--mint-agent-token") {
            commandLine.mintAgentToken = value();
            if (!isRelayRoom(*commandLine.mintAgentToken)) {
                throw RelayCommandLineError(
                    "--mint-agent-token expects the agent's fingerprint (64 lowercase hex "
                    "digits), not \"" +
                    *commandLine.mintAgentToken + "\"");
            }
        } else if (argument == "--lifetime") {
            const std::string days = value();
            unsigned count = 0;
            const auto [end, error] =
                std::from_chars(days.data(), days.data() + days.size(), count);
            if (days.empty() || error != std::errc{} || end != days.data() + days.size() ||
                count < 1 || count > 36500) {
                throw RelayCommandLineError("--lifetime expects days from 1 to 36500, not \"" +
                                            days + "\"");
            }
            commandLine.tokenLifetimeSeconds = std::int64_t{count} * 24 * 60 * 60;
        } else if (argument == "--help" || argument == "-h") {
            commandLine.showHelp = true;
        } else {
            throw RelayCommandLineError("unknown option \"" + std::string(argument) + "\"");
        }
    }
    if (commandLine.showHelp) return commandLine;
    if (commandLine.mintAgentToken) {
        if (!commandLine.tokenKeyFile)
            throw RelayCommandLineError("--mint-agent-token needs --token-key FILE");
        if (listen) throw RelayCommandLineError("--mint-agent-token serves nothing: no --listen");
        return commandLine;
    }
    if (!listen) throw RelayCommandLineError("--listen HOST:PORT is required");
    if (commandLine.certificateFile.has_value() != commandLine.keyFile.has_value()) {
        throw RelayCommandLineError("--cert and --key go together");
    }
    return commandLine;
}

std::string relayUsage(std::string_view programName) {
    std::string usage = "usage: ";
    usage.append(programName)
        .append(" --listen HOST:PORT [--cert FILE --key FILE] [--token-key FILE]\n")
        .append("       ")
        .append(programName)
        .append(" --mint-agent-token FINGERPRINT --token-key FILE [--lifetime DAYS]\n");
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
        "  --mint-agent-token FINGERPRINT\n"
        "                      print an agent token for the agent with this fingerprint, signed\n"
        "                      with --token-key, and exit; the agent reads it with\n"
        "                      --relay-token-file\n"
        "  --lifetime DAYS     how long a minted agent token is valid (default 365)\n"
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

std::string readSmallFile(const std::string& path, std::size_t maxBytes) {
    const auto fail = [&](const std::string& why) -> RelayCommandLineError {
        return RelayCommandLineError("cannot read \"" + path + "\": " + why);
    };
    // Non-blocking, so that a FIFO in its place fails instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw fail("not a regular file");
    }
    if (static_cast<std::size_t>(info.st_size) > maxBytes) {
        ::close(fd);
        throw fail("larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw fail(std::strerror(error));
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
        if (contents.size() > maxBytes) {
            ::close(fd);
            throw fail("larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    ::close(fd);
    return contents;
}

protocol::Bytes tokenKeyFromFile(std::string contents) {
    if (!contents.empty() && contents.back() == '\n') contents.pop_back();
    if (contents.size() < kMinTokenKeyBytes) {
        throw RelayCommandLineError("the token key is shorter than " +
                                    std::to_string(kMinTokenKeyBytes) + " bytes");
    }
    return {contents.begin(), contents.end()};
}

}  // namespace harrowlin::relay
