// harrowlin-agent: serves this computer to paired clients until SIGINT or SIGTERM.

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/runtime/agent_command_line.h"
#include "harrowlin/runtime/agent_runtime.h"

namespace {

// The console is written as the log mirrors to it, with a little patience for a slow terminal
// but never for long: an output nobody reads (a full pipe, `| head -c 50`) must not keep the
// agent from serving or stopping.
void write(int fd, const std::string& text) {
    harrowlin::agent::AgentLog::writeToConsole(fd, text, std::chrono::seconds(2));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace harrowlin;
    using namespace harrowlin::agent;

    // A closed output or a peer gone mid-write is an error to handle where it happens, not a
    // reason to end the agent.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    AgentCommandLine commandLine;
    try {
        commandLine = parseAgentCommandLine(arguments);
    } catch (const CommandLineError& error) {
        write(STDERR_FILENO, std::string("harrowlin-agent: ") + error.what() + " (try --help)\n");
        return 2;
    }
    if (commandLine.showHelp) {
        write(STDOUT_FILENO, agentUsage("harrowlin-agent"));
        return 0;
    }
    if (commandLine.showVersion) {
        write(STDOUT_FILENO, "harrowlin-agent " HARROWLIN_VERSION "\n");
        return 0;
    }
    if (commandLine.printFingerprint) {
        try {
            write(STDOUT_FILENO, AgentRuntime::storedFingerprint() + "\n");
            return 0;
        } catch (const std::exception& error) {
            write(STDERR_FILENO, std::string("harrowlin-agent: ") + error.what() + "\n");
            return 1;
        }
    }

    // Listened for from here on, so that a signal during the start is not lost: it stops the
    // agent as soon as it serves.
    asio::io_context signalContext;
    asio::signal_set signals(signalContext, SIGINT, SIGTERM);

    AgentRuntime runtime(commandLine.runtimeOptions());
    try {
        write(STDOUT_FILENO,
              "\n" + servingReport(blockingWait(runtime.start()), commandLine.resetPairing) +
                  "\nPress Ctrl+C to stop.\n");
    } catch (const std::exception& error) {
        // A failed start has already taken down what it built.
        write(STDERR_FILENO,
              std::string("harrowlin-agent: could not start: ") + error.what() + "\n");
        return 1;
    }

    signals.async_wait([](const boost::system::error_code&, int) {});
    signalContext.run();

    blockingWait(runtime.stop());
    return 0;
}
