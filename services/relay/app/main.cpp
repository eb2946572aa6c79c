// harrowlin-relay: passes messages between agents and their clients until SIGINT or SIGTERM.

#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "harrowlin/protocol/relay_token.h"
#include "harrowlin/relay/relay_command_line.h"
#include "harrowlin/relay/relay_server.h"
#include "relay_log.h"

namespace {

void write(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

constexpr std::size_t kMaxPemBytes = 1024 * 1024;
constexpr std::size_t kMaxTokenKeyBytes = 64 * 1024;

}  // namespace

int main(int argc, char** argv) {
    using namespace harrowlin::relay;
    // A peer that goes away mid-write must not end the relay.
    std::signal(SIGPIPE, SIG_IGN);
    // Every link is a descriptor: take all the system allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    RelayConfig config;
    try {
        const auto commandLine = parseRelayCommandLine(arguments);
        if (commandLine.showHelp) {
            write(stdout, relayUsage("harrowlin-relay"));
            return 0;
        }
        if (commandLine.mintAgentToken) {
            const auto key =
                tokenKeyFromFile(readSmallFile(*commandLine.tokenKeyFile, kMaxTokenKeyBytes));
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            write(stdout,
                  harrowlin::protocol::mintAgentRelayToken(key, *commandLine.mintAgentToken,
                                                           now + commandLine.tokenLifetimeSeconds) +
                      "\n");
            return 0;
        }
        config.host = commandLine.host;
        config.port = commandLine.port;
        if (commandLine.certificateFile) {
            config.certificateChainPem = readSmallFile(*commandLine.certificateFile, kMaxPemBytes);
            config.privateKeyPem = readSmallFile(*commandLine.keyFile, kMaxPemBytes);
        }
        if (commandLine.tokenKeyFile) {
            config.tokenKey =
                tokenKeyFromFile(readSmallFile(*commandLine.tokenKeyFile, kMaxTokenKeyBytes));
        }
    } catch (const RelayCommandLineError& error) {
        write(stderr, std::string("harrowlin-relay: ") + error.what() + "\n" +
                          relayUsage("harrowlin-relay"));
        return 2;
    }

    asio::io_context io(1);
    const bool tls = config.certificateChainPem.has_value();
    const bool checksTokens = config.tokenKey.has_value();
    const std::string host = config.host;
    std::optional<RelayServer> server;
    std::uint16_t port = 0;
    try {
        server.emplace(io, std::move(config));
        port = server->start();
    } catch (const std::exception& error) {
        write(stderr, std::string("harrowlin-relay: could not start: ") + error.what() + "\n");
        return 1;
    }
    if (!checksTokens) {
        write(stderr,
              "harrowlin-relay: WARNING: no --token-key given: every link is admitted, so anyone "
              "who can reach this relay and knows an agent's fingerprint can talk to that agent "
              "or take its place. Use it only on a private network or for tests.\n");
    }
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    write(stdout, std::string("harrowlin-relay listening on ") + (tls ? "wss://" : "ws://") +
                      shownHost + ":" + std::to_string(port) + "\n");

    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool stopping = false;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) stopping = true;
    });
    while (!stopping && io.run_one() > 0) {
    }
    // Every link is closed with "going away"; whatever has not finished its closing handshake
    // within the time is simply dropped.
    server->stop();
    io.run_for(std::chrono::seconds(3));
    server.reset();
    // Through the log, which never blocks: the output may be a pipe nobody reads.
    relayLog().plain("harrowlin-relay stopped\n");
    return 0;
}
