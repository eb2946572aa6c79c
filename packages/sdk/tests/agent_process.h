#pragma once

// The harrowlin-agent program started for a test or a benchmark: a HOME of its own, its ports held
// until it takes them, and what its report says (the pairing code).

#include <signal.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::sdk::testing {

class AgentProcess {
  public:
    // display: the X display to serve, or none (files and terminals only). extraArguments are
    // appended to the command line; environment is set (or, without a value, removed) for it.
    explicit AgentProcess(std::optional<std::string> display,
                          const std::vector<std::string>& extraArguments = {},
                          std::map<std::string, std::optional<std::string>> environment = {})
        : agent_(start(display, extraArguments, std::move(environment))) {
        report_ = agent_.readOutputUntil("Press Ctrl+C to stop.");
        code_ = reportValue("pairing code");
    }
    ~AgentProcess() {
        agent_.signal(SIGTERM);
        agent_.waitForExit();
    }

    std::uint16_t controlPort() const { return port_; }
    std::uint16_t mediaPort() const { return static_cast<std::uint16_t>(port_ + 1); }
    const std::string& pairingCode() const { return code_; }
    const harrowlin::testing::TemporaryDirectory& home() const { return home_; }
    harrowlin::testing::ChildProcess& process() { return agent_; }

    // The value on the report line "  <label>  <value>".
    std::string reportValue(const std::string& label) const {
        std::smatch match;
        if (!std::regex_search(report_, match, std::regex("\n  " + label + " +([^\n]+)\n")))
            return {};
        return match[1];
    }

  private:
    harrowlin::testing::ChildProcess start(
        const std::optional<std::string>& display, const std::vector<std::string>& extraArguments,
        std::map<std::string, std::optional<std::string>> environment) {
        std::vector<std::string> arguments = {"--port", std::to_string(port_)};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        environment["HOME"] = home_.path();
        environment["DISPLAY"] = display;
        return {HARROWLIN_AGENT_PATH, arguments, environment};
    }

    harrowlin::testing::TemporaryDirectory home_;
    const harrowlin::testing::HeldPortPair ports_;
    const std::uint16_t port_ = ports_.port();
    harrowlin::testing::ChildProcess agent_;
    std::string report_;
    std::string code_;
};

}  // namespace harrowlin::sdk::testing
