// harrowlin-agent-app as a user runs it, on a private X server with a private session bus and
// keyring: launched, told to start, stop and quit by later launches with control URLs, and paired
// with while it serves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/raw_control_client.h"
#include "harrowlin/testing/secret_service_session.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/xvfb_server.h"

namespace harrowlin::app {
namespace {

using namespace std::chrono_literals;
using harrowlin::testing::ChildProcess;

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

class ProgramTest : public ::testing::Test {
  protected:
    ProgramTest() {
        ::mkdir((directory_ / "home").c_str(), 0700);
        ::mkdir((directory_ / "run").c_str(), 0700);
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"HOME", directory_ / "home"},
                {"XDG_RUNTIME_DIR", directory_ / "run"},
                {"XDG_CONFIG_HOME", directory_ / "home/.config"},
                {"DISPLAY", xvfb_.displayName()},
                {"DBUS_SESSION_BUS_ADDRESS", keyring_.address()},
                {"HARROWLIN_CONTROL_PORT", std::to_string(ports_.port())},
                {"QT_QPA_PLATFORM", std::nullopt}};
    }

    ChildProcess launch(const std::vector<std::string>& arguments = {}) const {
        return ChildProcess(HARROWLIN_AGENT_APP_PATH, arguments, environment());
    }

    // Runs a later launch with the URL; it hands it over and exits 0.
    void deliver(const std::string& url) const {
        ChildProcess later = launch({url});
        const auto status = later.waitForExit(10s);
        ASSERT_TRUE(status) << "the later launch with " << url << " did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << later.errors();
    }

    std::string statusFile() const {
        return readText(directory_ / "home/.harrowlin/agent-status.json");
    }

    bool waitForStatus(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout = 20s) const {
        return harrowlin::testing::waitUntil([&] { return done(statusFile()); }, timeout, 20ms);
    }

    harrowlin::testing::XvfbServer xvfb_{1280, 800};
    harrowlin::testing::SecretServiceSession keyring_;
    harrowlin::testing::TemporaryDirectory directory_;
    const harrowlin::testing::HeldPortPair ports_;
};

const std::string kStopped = "{\n  \"running\" : false\n}";

TEST_F(ProgramTest, LaunchThenStartStopAndQuitThroughLaterLaunches) {
    ChildProcess app = launch();
    ASSERT_TRUE(waitForStatus([](const std::string& text) { return text == kStopped; }))
        << statusFile() << app.errors();

    deliver("harrowlin://start");
    ASSERT_TRUE(waitForStatus([](const std::string& text) {
        return text.find("\"running\" : true") != std::string::npos;
    })) << statusFile()
        << app.errors();
    const auto record = boost::json::parse(statusFile()).as_object();
    EXPECT_EQ(record.at("controlPort").as_int64(), ports_.port());
    EXPECT_EQ(record.at("mediaPort").as_int64(), ports_.port() + 1);
    EXPECT_EQ(record.at("host").as_string(), "127.0.0.1");
    const std::string code(record.at("pairingCode").as_string());
    EXPECT_NE(std::string(record.at("pairingLink").as_string()).find("code=" + code),
              std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((directory_ / "home/.harrowlin/agent-status.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((directory_ / "home/.harrowlin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "the folder is its user's alone";

    // A client pairs with the code in the file.
    const auto secret = protocol::PairingSecret::fromCode(code);
    ASSERT_TRUE(secret);
    {
        harrowlin::testing::RawControlClient client(ports_.port());
        EXPECT_EQ(client.authenticate(*secret).payload.messageType(), protocol::MessageType::ack);
    }

    deliver("harrowlin://stop");
    ASSERT_TRUE(waitForStatus([](const std::string& text) { return text == kStopped; }))
        << statusFile();
    EXPECT_FALSE(harrowlin::testing::acceptsConnections(ports_.port()));

    // Start and quit while serving: the file says stopped and the application ends.
    deliver("harrowlin://start");
    ASSERT_TRUE(waitForStatus([](const std::string& text) {
        return text.find("\"running\" : true") != std::string::npos;
    }));
    deliver("harrowlin://quit");
    const auto status = app.waitForExit(20s);
    ASSERT_TRUE(status) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.errors();
    EXPECT_EQ(statusFile(), kStopped);
}

// Logout's SIGTERM, Ctrl+C and a closed terminal end the application as the quit button does:
// the status file says stopped once it is gone, whatever it said before.
TEST_F(ProgramTest, ATerminationSignalLeavesTheStoppedRecord) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        ChildProcess app = launch({"harrowlin://start"});
        ASSERT_TRUE(waitForStatus([](const std::string& text) {
            return text.find("\"running\" : true") != std::string::npos;
        })) << statusFile()
            << app.errors();
        app.signal(number);
        const auto status = app.waitForExit(20s);
        ASSERT_TRUE(status) << "the application did not end on signal " << number;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << number << app.errors();
        EXPECT_EQ(statusFile(), kStopped) << "signal " << number;
    }
}

TEST_F(ProgramTest, AFirstLaunchWithAControlURLCarriesItOut) {
    ChildProcess app = launch({"harrowlin://start"});
    ASSERT_TRUE(waitForStatus([](const std::string& text) {
        return text.find("\"running\" : true") != std::string::npos;
    })) << statusFile()
        << app.errors();
    deliver("harrowlin://quit");
    ASSERT_TRUE(app.waitForExit(20s));
    EXPECT_EQ(statusFile(), kStopped);
}

// A keyring whose service does not answer holds up the account alone: the launch, and the
// control URLs that later launches hand over, go on meanwhile.
TEST_F(ProgramTest, AKeyringThatDoesNotAnswerHoldsUpNeitherTheLaunchNorTheControlURLs) {
    keyring_.suspendService();
    ChildProcess app = launch();
    ASSERT_TRUE(waitForStatus([](const std::string& text) { return text == kStopped; }, 5s))
        << statusFile() << app.errors();
    deliver("harrowlin://start");
    ASSERT_TRUE(waitForStatus(
        [](const std::string& text) {
            return text.find("\"running\" : true") != std::string::npos;
        },
        5s))
        << statusFile() << app.errors();
    deliver("harrowlin://stop");
    ASSERT_TRUE(waitForStatus([](const std::string& text) { return text == kStopped; }, 5s));
    deliver("harrowlin://quit");
    const auto status = app.waitForExit(5s);
    keyring_.resumeService();
    ASSERT_TRUE(status) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.errors();
}

// The processes other than `except` whose environment holds the entry (a process that ends while
// it is read, or is not ours to read, is passed over).
std::vector<std::string> processesWith(const std::string& entry, pid_t except) {
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::directory_iterator("/proc")) {
        const std::string name = item.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(name) == except) continue;
        const std::string environment = readText(item.path() / "environ");
        if (environment.find(std::string(1, '\0') + entry + '\0') == std::string::npos &&
            !environment.starts_with(entry + '\0'))
            continue;
        std::string command = readText(item.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.push_back(name + " " + command);
    }
    return found;
}

// Outside a desktop session there is no session bus: the application starts none (nor a keyring
// daemon through it) that would be left running when it ends.
TEST_F(ProgramTest, OutsideADesktopSessionNoBusIsStartedForIt) {
    const std::string mark =
        "HARROWLIN_TEST_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(ports_.port());
    auto environment = this->environment();
    environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    environment["HARROWLIN_TEST_MARK"] = mark.substr(mark.find('=') + 1);
    ChildProcess app(HARROWLIN_AGENT_APP_PATH, {"harrowlin://start"}, environment);
    // Serving, with the keyring read at launch and again for the serving status behind it.
    ASSERT_TRUE(waitForStatus([](const std::string& text) {
        return text.find("\"running\" : true") != std::string::npos;
    })) << statusFile()
        << app.errors();
    EXPECT_EQ(processesWith(mark, app.pid()), std::vector<std::string>{});

    app.signal(SIGTERM);
    ASSERT_TRUE(app.waitForExit(20s));
    EXPECT_EQ(processesWith(mark, -1), std::vector<std::string>{});
}

TEST_F(ProgramTest, ALaterLaunchWithoutARunningInstanceRunsTheApplication) {
    // Nothing runs: a launch with a URL becomes the running instance (and says nothing failed).
    ChildProcess app = launch({"harrowlin://nonsense"});
    ASSERT_TRUE(waitForStatus([](const std::string& text) { return text == kStopped; }))
        << app.errors();
    EXPECT_FALSE(app.waitForExit(300ms)) << "the first launch ended";
    deliver("harrowlin://quit");
    ASSERT_TRUE(app.waitForExit(20s));
}

}  // namespace
}  // namespace harrowlin::app
