// harrowlin-relay: passes messages between agents and their clients until SIGINT or SIGTERM.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "harrowlin/program/service_process.h"
#include "harrowlin/protocol/relay_token.h"
#include "harrowlin/relay/relay_command_line.h"
#include "harrowlin/relay/relay_server.h"
#include "relay_log.h"

int main(int argc, char** argv) {
    using namespace harrowlin::relay;
    namespace program = harrowlin::program;
    using program::service_process::print;
    // This runs before anything is printed or opened, so every later write already runs with
    // SIGPIPE ignored and the raised file limit.
    program::service_process::prepare();

    // argv[0] is left out, since the parser takes only the arguments after the program name.
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    RelayConfig config;
    try {
        const auto commandLine = parseRelayCommandLine(arguments);
        // Help wins over version, and both win over minting and serving.
        if (commandLine.showHelp) {
            print(stdout, relayUsage("harrowlin-relay"));
            return 0;
        }
        if (commandLine.showVersion) {
            print(stdout, "harrowlin-relay " HARROWLIN_VERSION "\n");
            return 0;
        }
        // Minting only prints a token and exits, with no listener. Its expiry is the current Unix
        // time plus the lifetime, so at 1000 seconds with the default of 31536000 it is 31537000.
        if (const auto& mint = commandLine.mintToken) {
            const auto key = program::readRelayTokenKey(*commandLine.tokenKeyFile);
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            const auto expiresAt = now + commandLine.tokenLifetimeSeconds;
            print(stdout,
                  (mint->role == RelayCommandLine::TokenRole::agent
                       ? harrowlin::protocol::mintAgentRelayToken(key, mint->room, expiresAt)
                       : harrowlin::protocol::mintRelayToken(key, mint->room, expiresAt)) +
                      "\n");
            return 0;
        }
        // The shared listen and TLS settings are applied first. The relay's limits change only for
        // the options given, and the RelayLimits defaults stay otherwise.
        program::configureServer(commandLine, config);
        if (commandLine.tokenKeyFile)
            config.tokenKey = program::readRelayTokenKey(*commandLine.tokenKeyFile);
        if (commandLine.maxConnections) config.limits.maxConnections = *commandLine.maxConnections;
        if (commandLine.maxConnectionsPerAddress)
            config.limits.maxConnectionsPerAddress = *commandLine.maxConnectionsPerAddress;
    } catch (const RelayCommandLineError& error) {
        // Every command-line or key-file error ends here with exit status 2.
        return program::service_process::refuseCommandLine("harrowlin-relay", error.what());
    }

    // The concurrency hint of one matches the single thread in the options and RelayServer's rule
    // that its io_context runs on one thread.
    asio::io_context io(1);
    // The scheme follows whether a certificate chain was loaded: wss with TLS, ws without.
    const program::service_process::ServeOptions options{
        "harrowlin-relay", config.certificateChainPem ? "wss" : "ws", config.host, 1,
        // Every link is closed with "going away"; whatever has not finished its closing handshake
        // within the time is simply dropped.
        std::chrono::seconds(3)};
    // Whether tokens are checked is taken before config is moved into the server, because the
    // warning cannot look at it afterwards.
    const bool checksTokens = config.tokenKey.has_value();
    const auto warn = [checksTokens] {
        if (checksTokens) return;
        print(stderr,
              "harrowlin-relay: WARNING: no --token-key given: every link is admitted, so anyone "
              "who can reach this relay and knows an agent's fingerprint can talk to that agent "
              "or take its place. Use it only on a private network or for tests.\n");
    };
    return program::service_process::runServer<RelayServer>(io, options, relayLog(), warn,
                                                            std::move(config));
}
