#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "harrowlin/program/listen_config.h"
#include "harrowlin/protocol/bytes.h"

namespace harrowlin::program {

// A command line or a file named on it that a service program cannot follow; what() says why.
class CommandLineError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The options every service program reads alike: where it listens and its TLS files.
struct ServerCommandLine {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // Whether "--listen" was given at all.
    bool listen = false;
    std::optional<std::string> certificateFile;
    std::optional<std::string> keyFile;
    bool showHelp = false;
    bool showVersion = false;

    bool operator==(const ServerCommandLine&) const = default;
};

// Takes the value of the option being read; throws CommandLineError ("--x expects a value") when
// the arguments end before it.
using OptionValue = std::function<std::string()>;
// Reads one option of the program's own; false for an option the program does not know.
using ProgramOption = std::function<bool(std::string_view option, const OptionValue& value)>;

// Reads the arguments after the program name: "--listen HOST:PORT" (an IPv6 host in brackets),
// "--cert FILE", "--key FILE", "--help" or "-h" and "--version" into `server`, every other option
// through `other`. Throws CommandLineError for an option neither knows or a value that does not
// fit.
void readServerCommandLine(std::span<const std::string_view> arguments, ServerCommandLine& server,
                           const ProgramOption& other);

// A program's own option that takes a whole number from 1 to max. Throws CommandLineError ("--x
// expects a number from 1 to max, not ...") for anything else.
std::int64_t readPositive(std::string_view option, const std::string& text, std::int64_t max);

// What a program that serves needs of its command line: "--listen", and "--cert" with "--key".
// Throws CommandLineError.
void requireServerOptions(const ServerCommandLine& server);

// The PEM texts of the certificate chain and its private key.
struct ServerTlsFiles {
    std::string certificateChainPem;
    std::string privateKeyPem;
};

// What "--cert" and "--key" name, read so that neither can block; nothing without them. Throws
// CommandLineError naming a file that cannot be used.
std::optional<ServerTlsFiles> readServerTlsFiles(const ServerCommandLine& server);

// Puts what the command line says of listening into a server's configuration (the relay's, the
// account service's): its host and port and the PEM texts of "--cert" and "--key". Throws
// CommandLineError as readServerTlsFiles does.
void configureServer(const ServerCommandLine& server, ListenConfig& config);

// A key or secret file named on the command line (at most 64 KiB), read so that a FIFO or a
// device cannot block the program. Throws CommandLineError naming the file.
std::string readKeyFile(const std::string& path);

// The relay token key, which the relay and the account service share, from its file's contents:
// one trailing line feed dropped; at least 16 bytes. Throws CommandLineError.
protocol::Bytes relayTokenKey(std::string contents);

// The relay token key from the file at path, read as readKeyFile does. Throws CommandLineError.
protocol::Bytes readRelayTokenKey(const std::string& path);

}  // namespace harrowlin::program
