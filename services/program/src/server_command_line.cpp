/*
 * Reads the options every service program shares and passes all others to the program's own
 * callback, then checks and loads what they name. Every failure comes out as CommandLineError: the
 * readers of --listen and of numbers throw it themselves, and errors from protocol::readSmallFile
 * are rethrown as it. Files are read with a size cap, 1 MiB for PEM files and 64 KiB for key
 * files.
 */
#include "harrowlin/program/server_command_line.h"

#include <charconv>
#include <utility>

#include "harrowlin/protocol/small_file.h"

namespace harrowlin::program {

namespace {

// Certificate chains may carry several certificates; keys and secrets are small.
constexpr std::size_t kMaxPemBytes = 1024 * 1024;
constexpr std::size_t kMaxKeyBytes = 64 * 1024;
constexpr std::size_t kMinRelayTokenKeyBytes = 16;

// "HOST:PORT", an IPv6 host in brackets ("[::1]:8443"); port 0 lets the system choose.
void readListen(std::string_view text, ServerCommandLine& out) {
    // The last colon separates the port, so the colons of an IPv6 host stay in the host: in
    // "[::1]:8443" the colon at index 5 gives host "[::1]", stripped to "::1", and port "8443".
    const auto colon = text.rfind(':');
    const auto fail = [&] {
        throw CommandLineError("--listen expects HOST:PORT (an IPv6 host in brackets), not \"" +
                               std::string(text) + "\"");
    };
    // A colon at index 0 means an empty host; ruling that out makes host.front() below valid.
    if (colon == std::string_view::npos || colon == 0) fail();
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        // Fewer than 3 characters leaves no host between the brackets.
        if (host.size() < 3 || host.back() != ']') fail();
        host = host.substr(1, host.size() - 2);
    }
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars into an unsigned accepts no sign, the end check refuses trailing text such as
    // "80x", and the bound is checked before the narrowing cast.
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value > 65535)
        fail();
    out.host = std::string(host);
    out.port = static_cast<std::uint16_t>(value);
    out.listen = true;
}

// The contents of a regular file of at most maxBytes; CommandLineError when it cannot be read.
std::string readSmallFile(const std::string& path, std::size_t maxBytes) {
    try {
        return protocol::readSmallFile(path, maxBytes);
    } catch (const protocol::SmallFileError& error) {
        throw CommandLineError(error.what());
    }
}

}  // namespace

void readServerCommandLine(std::span<const std::string_view> arguments, ServerCommandLine& server,
                           const ProgramOption& other) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Taking a value moves i past it, so the loop never reads a value as an option; an option
        // given twice keeps its last value.
        const OptionValue value = [&]() -> std::string {
            if (i + 1 == arguments.size())
                throw CommandLineError(std::string(argument) + " expects a value");
            return std::string(arguments[++i]);
        };
        if (argument == "--listen") {
            readListen(value(), server);
        } else if (argument == "--cert") {
            server.certificateFile = value();
        } else if (argument == "--key") {
            server.keyFile = value();
        } else if (argument == "--help" || argument == "-h") {
            server.showHelp = true;
        } else if (argument == "--version") {
            server.showVersion = true;
        } else if (!other(argument, value)) {
            throw CommandLineError("unknown option \"" + std::string(argument) + "\"");
        }
    }
}

std::int64_t readPositive(std::string_view option, const std::string& text, std::int64_t max) {
    std::int64_t value = 0;
    // Parsed as signed, so "-3" is read and then refused by the bound; a value beyond int64 fails
    // with result_out_of_range. With max 5, "5" passes and "0" or "6" is refused.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
        value > max) {
        throw CommandLineError(std::string(option) + " expects a number from 1 to " +
                               std::to_string(max) + ", not \"" + text + "\"");
    }
    return value;
}

void requireServerOptions(const ServerCommandLine& server) {
    if (!server.listen) throw CommandLineError("--listen HOST:PORT is required");
    if (server.certificateFile.has_value() != server.keyFile.has_value())
        throw CommandLineError("--cert and --key go together");
}

std::optional<ServerTlsFiles> readServerTlsFiles(const ServerCommandLine& server) {
    // If only one of the two is named, this also yields nothing; requireServerOptions is what
    // refuses that case.
    if (!server.certificateFile || !server.keyFile) return std::nullopt;
    return ServerTlsFiles{readSmallFile(*server.certificateFile, kMaxPemBytes),
                          readSmallFile(*server.keyFile, kMaxPemBytes)};
}

void configureServer(const ServerCommandLine& server, ListenConfig& config) {
    config.host = server.host;
    config.port = server.port;
    // Without TLS files, the config's PEM fields keep whatever they held before.
    if (auto files = readServerTlsFiles(server)) {
        config.certificateChainPem = std::move(files->certificateChainPem);
        config.privateKeyPem = std::move(files->privateKeyPem);
    }
}

std::string readKeyFile(const std::string& path) {
    return readSmallFile(path, kMaxKeyBytes);
}

protocol::Bytes relayTokenKey(std::string contents) {
    // Only one line feed is dropped, so "...\n\n" keeps one. A key of 16 characters plus a line
    // feed passes; 15 characters plus a line feed are refused.
    if (!contents.empty() && contents.back() == '\n') contents.pop_back();
    if (contents.size() < kMinRelayTokenKeyBytes) {
        throw CommandLineError("the token key is shorter than " +
                               std::to_string(kMinRelayTokenKeyBytes) + " bytes");
    }
    return {contents.begin(), contents.end()};
}

protocol::Bytes readRelayTokenKey(const std::string& path) {
    return relayTokenKey(readKeyFile(path));
}

}  // namespace harrowlin::program
