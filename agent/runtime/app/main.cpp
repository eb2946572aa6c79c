// harrowlin-agent: serves this computer to paired clients until SIGINT or SIGTERM.

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "harrowlin/runtime/agent_command_line.h"
#include "harrowlin/runtime/agent_runtime.h"

namespace {

void write(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace harrowlin;
    using namespace harrowlin::agent;

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    AgentCommandLine commandLine;
    try {
        commandLine = parseAgentCommandLine(arguments);
    } catch (const CommandLineError& error) {
        write(stderr, std::string("harrowlin-agent: ") + error.what() + "\n" +
                          agentUsage("harrowlin-agent"));
        return 2;
    }
    if (commandLine.showHelp) {
        write(stdout, agentUsage("harrowlin-agent"));
        return 0;
    }

    // Listened for from here on, so that a signal during the start is not lost: it stops the
    // agent as soon as it serves.
    asio::io_context signalContext;
    asio::signal_set signals(signalContext, SIGINT, SIGTERM);

    AgentRuntime runtime(commandLine.runtimeOptions());
    try {
        write(stdout,
              "\n" + servingReport(blockingWait(runtime.start())) + "\nPress Ctrl+C to stop.\n");
    } catch (const std::exception& error) {
        // A failed start has already taken down what it built.
        write(stderr, std::string("harrowlin-agent: could not start: ") + error.what() + "\n");
        return 1;
    }

    signals.async_wait([](const boost::system::error_code&, int) {});
    signalContext.run();

    blockingWait(runtime.stop());
    return 0;
}
