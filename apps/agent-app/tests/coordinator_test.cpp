// AgentAppCoordinator over fakes: the status file follows the agent, serving registers this
// computer, and control URLs start, stop and quit.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_test_support.h"
#include "harrowlin/app/account_adapters.h"
#include "harrowlin/app/agent_app_coordinator.h"
#include "harrowlin/app/agent_status_store.h"
#include "harrowlin/testing/temporary_home.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;
using Kind = AgentController::Status::Kind;

// Reads the whole status file as raw bytes. When the file is missing, nothing is read and the
// result is an empty string, so the polling waits that compare it just keep trying.
std::string statusFile() {
    std::ifstream file(AgentStatusStore::fileURL(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The expected file contents come from the store's own encoder, so the tests compare bytes without
// depending on the record's format.
std::string bytes(const AgentStatus& status) {
    const auto encoded = AgentStatusStore::encode(status);
    return {encoded.begin(), encoded.end()};
}

// Sign-ins that record the URLs handed to them and take those of one scheme.
class RecordingSignIn final : public SignInFlows {
  public:
    std::vector<std::string> delivered;
    int gitHub = 0;
    int google = 0;
    void signInWithGitHub(AccountController&) override { ++gitHub; }
    void signInWithGoogle(AccountController&) override { ++google; }
    // Takes only URLs under the oauth path and returns false for the rest. A false result leaves
    // the URL to the coordinator as a control command, which the test of URL routing depends on.
    bool deliver(const std::string& url) override {
        if (!url.starts_with("harrowlin://oauth/")) return false;
        delivered.push_back(url);
        return true;
    }
    void cancel() override { ++cancels; }
    int cancels = 0;
};

// Builds the coordinator over fakes that answer on their own: a start returns servingInfo(), a
// stop succeeds and a registration returns the device desk. Tests therefore only wait for effects.
class CoordinatorTest : public ::testing::Test {
  protected:
    // The raw sign-in pointer is taken before ownership moves into parts. The coordinator is built
    // last, after the automatic answers are set, because constructing it already writes the status
    // file.
    CoordinatorTest() {
        auto parts = fakes_.parts();
        auto signIn = std::make_unique<RecordingSignIn>();
        signIn_ = signIn.get();
        parts.signIn = std::move(signIn);
        // Counts terminations in place of ending the process, so a quit can be observed.
        parts.terminate = [this] { ++terminations_; };
        fakes_.starts->setAutomatic([] { return servingInfo(); });
        fakes_.stops->setAutomatic([] {});
        fakes_.registrations->setAutomatic([] { return device("desk"); });
        coordinator_ = std::make_unique<AgentAppCoordinator>(std::move(parts));
    }

    // Declared first, so the temporary home is constructed before the coordinator and destroyed
    // after it, members being destroyed in reverse order.
    harrowlin::testing::TemporaryHome home_;
    FakeParts fakes_;
    RecordingSignIn* signIn_ = nullptr;
    int terminations_ = 0;
    std::unique_ptr<AgentAppCoordinator> coordinator_;
};

// The stopped record must be on disk as soon as the constructor returns, before settle() has run
// any queued work and with no start attempted.
TEST_F(CoordinatorTest, LaunchWritesTheStoppedRecordBeforeAnything) {
    EXPECT_EQ(statusFile(), bytes(AgentStatus::stopped()));
    EXPECT_EQ(fakes_.starts->calls(), 0);
    // The first status task writes it again.
    ::unlink(AgentStatusStore::fileURL().c_str());
    // settle() lets the pending status task run; the file's reappearance shows the write does not
    // happen only in the constructor.
    settle();
    EXPECT_EQ(statusFile(), bytes(AgentStatus::stopped()));
}

TEST_F(CoordinatorTest, StartAndStopURLsDriveTheAgentAndTheFileFollows) {
    settle();
    coordinator_->open("harrowlin://start");
    coordinator_->open("harrowlin://START");  // a second start while starting: nothing
    ASSERT_TRUE(waitUntil([&] {
        return statusFile() == bytes(AgentStatus::serving(servingInfo()));
    })) << statusFile();
    // A single start call proves the second start, sent while the first was under way, was dropped
    // rather than queued.
    EXPECT_EQ(fakes_.starts->calls(), 1);
    // handle() takes the same URL forms as open(); here it gets the single-slash form.
    coordinator_->handle("harrowlin:/stop");
    ASSERT_TRUE(waitUntil([&] { return statusFile() == bytes(AgentStatus::stopped()); }));
    EXPECT_EQ(coordinator_->controller().status().kind, Kind::stopped);
    // A host that names no command must not touch the agent, so the start and stop counts both
    // stay at one.
    coordinator_->handle("harrowlin://nonsense");
    settle();
    EXPECT_EQ(fakes_.starts->calls(), 1);
    EXPECT_EQ(fakes_.stops->calls(), 1);
}

// The controller reports failed, but the file records the agent as stopped, the same bytes a plain
// stop writes.
TEST_F(CoordinatorTest, AFailedStartRecordsAStoppedAgent) {
    fakes_.starts->setAutomatic([]() -> AgentServingInfo { throw std::runtime_error("no port"); });
    coordinator_->handle("harrowlin://start");
    ASSERT_TRUE(
        waitUntil([&] { return coordinator_->controller().status().kind == Kind::failed; }));
    settle();
    EXPECT_EQ(statusFile(), bytes(AgentStatus::stopped()));
}

TEST_F(CoordinatorTest, EachServingStatusRegistersThisComputerWithThePairingCodeWhenSignedIn) {
    // Signed out: serving registers nothing.
    coordinator_->handle("harrowlin://start");
    ASSERT_TRUE(waitUntil([&] { return coordinator_->controller().isServing(); }));
    settle();
    EXPECT_TRUE(fakes_.registerCalls->empty());
    coordinator_->handle("harrowlin://stop");
    ASSERT_TRUE(
        waitUntil([&] { return coordinator_->controller().status().kind == Kind::stopped; }));

    *fakes_.storedTokens = tokens();
    // Two runs show that each new serving status registers again, not only the first after
    // sign-in. Each run waits until the call count equals the run number, then for the account to
    // report the returned name.
    for (int run = 1; run <= 2; ++run) {
        coordinator_->handle("harrowlin://start");
        ASSERT_TRUE(
            waitUntil([&] { return static_cast<int>(fakes_.registerCalls->size()) == run; }));
        const RegisterCall& call = fakes_.registerCalls->back();
        EXPECT_EQ(call.accessToken, "access-1");
        EXPECT_EQ(call.name, "desk");
        EXPECT_EQ(call.platform, "linux");
        EXPECT_EQ(call.pairingCode, servingInfo().pairingCode);
        ASSERT_TRUE(
            waitUntil([&] { return coordinator_->account().registeredDeviceName() == "desk"; }));
        coordinator_->handle("harrowlin://stop");
        ASSERT_TRUE(
            waitUntil([&] { return coordinator_->controller().status().kind == Kind::stopped; }));
    }
    settle();
    // After settling, the count is still two, so stopping registers nothing extra.
    EXPECT_EQ(fakes_.registerCalls->size(), 2u);
}

TEST_F(CoordinatorTest, QuitWhileServingRecordsAStoppedAgentThenTerminates) {
    coordinator_->handle("harrowlin://start");
    ASSERT_TRUE(
        waitUntil([&] { return statusFile() == bytes(AgentStatus::serving(servingInfo())); }));
    coordinator_->handle("harrowlin://quit");
    // Quit acts at once: the file and the termination count are checked right after handle() with
    // no wait.
    EXPECT_EQ(statusFile(), bytes(AgentStatus::stopped()));
    EXPECT_EQ(terminations_, 1);
    // The agent itself is not stopped first.
    EXPECT_EQ(fakes_.stops->calls(), 0);
}

TEST_F(CoordinatorTest, URLsForAWaitingSignInGoThereAndOthersAreCommandsInOrder) {
    // A URL the sign-in takes is delivered during open() itself and leaves the agent stopped.
    coordinator_->open("harrowlin://oauth/github?code=c&state=s");
    EXPECT_EQ(signIn_->delivered,
              std::vector<std::string>{"harrowlin://oauth/github?code=c&state=s"});
    EXPECT_EQ(coordinator_->controller().status().kind, Kind::stopped);
    // Start then stop, handed over together: the agent ends stopped.
    for (const char* url : {"harrowlin://start", "harrowlin://stop"}) coordinator_->open(url);
    // The commands run in order: the stop follows the finished start, so the agent ends stopped
    // after one start and one stop.
    ASSERT_TRUE(waitUntil([&] { return fakes_.stops->calls() == 1; }));
    ASSERT_TRUE(
        waitUntil([&] { return coordinator_->controller().status().kind == Kind::stopped; }));
    EXPECT_EQ(fakes_.starts->calls(), 1);
    settle();
    EXPECT_EQ(statusFile(), bytes(AgentStatus::stopped()));

    // These entry points forward to the sign-in flows at once, so their counts can be checked with
    // no wait.
    coordinator_->signInWithGitHub();
    coordinator_->signInWithGoogle();
    EXPECT_EQ(signIn_->gitHub, 1);
    EXPECT_EQ(signIn_->google, 1);
    coordinator_->cancelSignIn();
    EXPECT_EQ(signIn_->cancels, 1);
}

// A token store that does not answer (a keyring whose service hangs) holds up only the account:
// the launch, the status file and the control URLs go on meanwhile.
TEST(CoordinatorStoreTest, ControlURLsAreCarriedOutWhileTheTokenStoreWaits) {
    harrowlin::testing::TemporaryHome home;
    FakeParts fakes;
    fakes.starts->setAutomatic([] { return servingInfo(); });
    fakes.stops->setAutomatic([] {});
    fakes.registrations->setAutomatic([] { return device("desk"); });
    *fakes.storedTokens = tokens();
    // Holding the store before the coordinator is built makes its first token load block right
    // from launch.
    fakes.storeCalls->hold();
    auto parts = fakes.parts();
    int terminations = 0;
    parts.terminate = [&] { ++terminations; };
    AgentAppCoordinator coordinator(std::move(parts));
    EXPECT_EQ(statusFile(), bytes(AgentStatus::stopped()));
    // Waiting until the load is actually blocked ensures the commands below run while the store
    // call is still open.
    ASSERT_TRUE(waitUntil([&] { return fakes.storeCalls->waiting(); }));

    coordinator.open("harrowlin://start");
    ASSERT_TRUE(
        waitUntil([&] { return statusFile() == bytes(AgentStatus::serving(servingInfo())); }));
    coordinator.open("harrowlin://stop");
    ASSERT_TRUE(waitUntil([&] { return statusFile() == bytes(AgentStatus::stopped()); }));
    coordinator.open("harrowlin://quit");
    EXPECT_EQ(terminations, 1);
    // With the load still blocked, the account has no email and nothing was registered, even
    // though the agent served in between.
    EXPECT_FALSE(coordinator.account().email());
    EXPECT_TRUE(fakes.registerCalls->empty());

    // The store answers: the stored sign-in shows, and the serving status's read registers.
    fakes.storeCalls->open();
    ASSERT_TRUE(waitUntil([&] { return coordinator.account().registeredDeviceName() == "desk"; }));
    EXPECT_EQ(coordinator.account().email(), "ada@example.com");
    // The log shows two loads, both answered only after open().
    EXPECT_EQ(fakes.storeCalls->log(), (std::vector<std::string>{"load", "load"}));
}

// The control URLs share their scheme with GitHub's sign-in callback: while a sign-in waits for
// the browser, they are still commands, and only the callback reaches the sign-in.
TEST(CoordinatorSignInTest, ControlURLsAreCarriedOutWhileAGitHubSignInWaits) {
    harrowlin::testing::TemporaryHome home;
    FakeParts fakes;
    fakes.starts->setAutomatic([] { return servingInfo(); });
    fakes.stops->setAutomatic([] {});
    fakes.logins->setAutomatic([] { return tokens(); });
    fakes.registrations->setAutomatic([] { return device("desk"); });
    auto parts = fakes.parts();
    std::mutex mutex;
    std::vector<std::string> opened;
    // A real OAuthSignIn whose opener records the browser URL instead of opening anything. The
    // list is guarded by the mutex because the test thread polls it while the sign-in writes to
    // it.
    parts.signIn = std::make_unique<OAuthSignIn>(
        [&](const std::string& url, auto) {
            std::lock_guard lock(mutex);
            opened.push_back(url);
            return true;
        },
        std::make_shared<sdk::HttpSession>());
    AgentAppCoordinator coordinator(std::move(parts));

    coordinator.signInWithGitHub();
    std::string page;
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        if (opened.empty()) return false;
        page = opened.front();
        return true;
    }));
    coordinator.open("harrowlin://start");
    ASSERT_TRUE(waitUntil([&] { return coordinator.controller().isServing(); }));
    // A URL carrying a code but not under the oauth path must not reach the sign-in; the single
    // login call checked below shows it did not.
    coordinator.open("harrowlin://unknown?code=wrong");
    settle();

    // The state is copied from the browser URL so the callback matches the waiting sign-in. 7 is
    // the length of "&state=", and the copy runs to the end, so it relies on state being the last
    // parameter.
    const std::string state = page.substr(page.find("&state=") + 7);
    coordinator.open("harrowlin://oauth/github?code=gh-code&state=" + state);
    ASSERT_TRUE(waitUntil([&] { return coordinator.account().email().has_value(); }));
    ASSERT_EQ(fakes.loginCalls->size(), 1u);
    EXPECT_EQ(fakes.loginCalls->front().provider, "github");
    // The code from the callback is passed to login as the token, with github as the provider.
    EXPECT_EQ(fakes.loginCalls->front().token, "gh-code");
}

}  // namespace
}  // namespace harrowlin::app
