// The example remote shell as a user runs it: through a relay that checks tokens, with the agent
// token and the client token its operator minted, and directly; its keyboard at its end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "agent_process.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/relay_process.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin {
namespace {

using harrowlin::sdk::testing::AgentProcess;
using harrowlin::testing::ChildProcess;
using harrowlin::testing::RelayProcess;
using harrowlin::testing::TemporaryDirectory;

// The program with its standard input at its end, as from `remote_shell ... </dev/null`.
ChildProcess runWithoutInput(const std::string& path, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-c", "exec \"$0\" \"$@\" </dev/null", path});
    return ChildProcess("/bin/sh", arguments, {});
}

// The value on the agent's report line "  <label>  <value>".
std::string reportValue(const std::string& report, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex("\n  " + label + " +([^\n]+)\n"))) return {};
    return match[1];
}

// What the relay program prints for these arguments (a minted token), without its line feed.
std::string mint(const std::vector<std::string>& arguments) {
    ChildProcess relay(HARROWLIN_RELAY_PATH, arguments, {});
    const auto status = relay.waitForExit();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << relay.errors();
    std::string token = relay.output();
    if (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
}

class RemoteShellTest : public ::testing::Test {
  protected:
    RemoteShellTest() {
        // The "shell" says something and ends, so the session ends by itself.
        std::ofstream(directory_ / "greet") << "#!/bin/sh\necho remote-$((6 * 7))\n";
        ::chmod((directory_ / "greet").c_str(), 0755);
        std::ofstream(directory_ / "relay.key") << "a relay key of some length\n";
    }

    // Runs the example to its end; expects it to succeed and the greeting to come through.
    void expectGreeting(const std::vector<std::string>& arguments) {
        ChildProcess shell = runWithoutInput(REMOTE_SHELL_PATH, arguments);
        const auto status = shell.waitForExit();
        ASSERT_TRUE(status) << "remote_shell did not end: " << shell.output() << shell.errors();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << shell.errors();
        EXPECT_NE(shell.output().find("remote-42"), std::string::npos) << shell.output();
    }

    TemporaryDirectory directory_;
};

TEST_F(RemoteShellTest, ReachesTheAgentThroughARelayWithMintedTokens) {
    RelayProcess relay({"--token-key", directory_ / "relay.key"});
    const std::string home = directory_ / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    // The operator mints the agent's token for its fingerprint, which the agent prints.
    const std::string fingerprint = [&] {
        ChildProcess agent(HARROWLIN_AGENT_PATH, {"--print-fingerprint"}, {{"HOME", home}});
        EXPECT_TRUE(agent.waitForExit());
        std::string printed = agent.output();
        if (!printed.empty()) printed.pop_back();
        return printed;
    }();
    ASSERT_EQ(fingerprint.size(), 64u) << fingerprint;
    std::ofstream(directory_ / "agent.token")
        << mint({"--mint-agent-token", fingerprint, "--token-key", directory_ / "relay.key"});
    const std::string clientToken =
        mint({"--mint-client-token", fingerprint, "--token-key", directory_ / "relay.key"});

    const harrowlin::testing::HeldPortPair ports;
    ChildProcess agent(HARROWLIN_AGENT_PATH,
                       {"--port", std::to_string(ports.port()), "--relay-base", relay.baseURL(),
                        "--relay-token-file", directory_ / "agent.token"},
                       {{"HOME", home}, {"DISPLAY", std::nullopt}});
    const std::string report = agent.readOutputUntil("Press Ctrl+C to stop.");
    EXPECT_EQ(reportValue(report, "fingerprint"), fingerprint) << "the same pairing as printed";
    const std::string relayURL = reportValue(report, "relay");
    const std::string code = reportValue(report, "pairing code");
    agent.readOutputUntil("relay connector joined");

    expectGreeting({relayURL, clientToken, code, directory_ / "greet"});

    // Without a valid token the relay refuses, and the example says why and fails.
    ChildProcess refused =
        runWithoutInput(REMOTE_SHELL_PATH, {relayURL, "not-a-token", code, "/bin/sh"});
    const auto status = refused.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(refused.errors().find("remote_shell: "), std::string::npos) << refused.errors();
}

TEST_F(RemoteShellTest, ReachesTheAgentDirectly) {
    AgentProcess agent(std::nullopt);
    expectGreeting({"127.0.0.1", std::to_string(agent.controlPort()), agent.pairingCode(),
                    directory_ / "greet"});
}

TEST_F(RemoteShellTest, AUsageErrorIsOneLine) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"127.0.0.1", "0", "code"},
                                               {"--verbose", "127.0.0.1", "47800", "code"},
                                               {"--relay-ca", "ca.pem", "127.0.0.1", "1", "code"},
                                               {"only-one"}}) {
        ChildProcess shell = runWithoutInput(REMOTE_SHELL_PATH, arguments);
        const auto status = shell.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << arguments.front();
        const std::string errors = shell.errors();
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_NE(errors.find("(try --help)"), std::string::npos) << errors;
    }
}

}  // namespace
}  // namespace harrowlin
