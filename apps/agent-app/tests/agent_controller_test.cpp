// AgentController against an agent whose start and stop the test completes step by step.

#include "harrowlin/app/agent_controller.h"

#include <gtest/gtest.h>

#include <system_error>

#include "app_test_support.h"
#include "harrowlin/app/agent_status_text.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;
using Kind = AgentController::Status::Kind;

class AgentControllerTest : public ::testing::Test {
  protected:
    // Runs before controller_ is destroyed, so every blocked start or stop is released first.
    void TearDown() override {
        // Nothing may stay blocked in the fake when the controller waits for its thread.
        starts_->setAutomatic([] { return servingInfo(); });
        stops_->setAutomatic([] {});
        // Loops until neither gate has a waiting call left to release.
        while (starts_->release(servingInfo()) || stops_->release()) {
        }
    }

    // Waits until the server has been called that many times in all.
    void waitForCalls(int starts, int stops) {
        // Passes only at exact totals, which also catches a start or stop that should not have
        // happened.
        ASSERT_TRUE(waitUntil([&] {
            return starts_->calls() == starts && stops_->calls() == stops;
        })) << "starts "
            << starts_->calls() << ", stops " << stops_->calls();
    }
    void waitForStatus(Kind kind) {
        // Prints the current headline when the status never arrives.
        ASSERT_TRUE(waitUntil([&] { return controller_.status().kind == kind; }))
            << AgentStatusText::headline(controller_.status());
    }

    std::shared_ptr<Gates<AgentServingInfo>> starts_ = std::make_shared<Gates<AgentServingInfo>>();
    std::shared_ptr<Gates<void>> stops_ = std::make_shared<Gates<void>>();
    // Declared after the gates, which the fake server shares with the test to complete calls step
    // by step.
    AgentController controller_{std::make_unique<FakeAgentServer>(starts_, stops_)};
};

TEST_F(AgentControllerTest, FreshControllerIsStopped) {
    EXPECT_EQ(controller_.status(), AgentController::Status::stopped());
    EXPECT_FALSE(controller_.serving());
    EXPECT_FALSE(controller_.isServing());
    // A fresh controller shows the stopped headline and no address line.
    EXPECT_EQ(AgentStatusText::headline(controller_.status()), "중지됨");
    EXPECT_FALSE(AgentStatusText::addressLine(controller_.status()));
}

TEST_F(AgentControllerTest, StartGoesThroughStartingToServingAndPublishesEachStep) {
    std::vector<AgentController::Status> published;
    QObject::connect(&controller_, &AgentController::statusChanged,
                     [&](const AgentController::Status& status) {
                         // Published with the field already holding the value.
                         EXPECT_EQ(status, controller_.status());
                         published.push_back(status);
                     });
    // The status turns to starting synchronously, before the server is called.
    controller_.start();
    EXPECT_EQ(controller_.status().kind, Kind::starting);
    waitForCalls(1, 0);
    // A second start while starting changes nothing and does not reach the server.
    controller_.start();
    // Neither this start nor the toggle changes anything while starting: one server call, and only
    // two statuses published.
    controller_.toggle();
    ASSERT_TRUE(starts_->release(servingInfo()));
    waitForStatus(Kind::serving);
    EXPECT_EQ(controller_.serving(), servingInfo());
    EXPECT_TRUE(controller_.isServing());
    EXPECT_EQ(starts_->calls(), 1);
    EXPECT_EQ(published, (std::vector{AgentController::Status::starting(),
                                      AgentController::Status::serving(servingInfo())}));
    // Start while serving: nothing.
    controller_.start();
    // Gives a stray start a chance to reach the server before the count is checked.
    settle();
    EXPECT_EQ(starts_->calls(), 1);
}

TEST_F(AgentControllerTest, FailedStartShowsTheErrorAndALaterStartTriesAgain) {
    controller_.start();
    waitForCalls(1, 0);
    starts_->fail(
        std::make_exception_ptr(std::runtime_error("bind 0.0.0.0:47800: Address in use")));
    waitForStatus(Kind::failed);
    // The failure text is the exception's message.
    EXPECT_EQ(controller_.status().failure, "bind 0.0.0.0:47800: Address in use");
    EXPECT_EQ(AgentStatusText::headline(controller_.status()), "오류");
    // From failed, toggle starts again, making a second server call.
    controller_.toggle();  // toggle from failed starts
    EXPECT_EQ(controller_.status().kind, Kind::starting);
    waitForCalls(2, 0);
    starts_->release(servingInfo(false));
    waitForStatus(Kind::serving);
}

TEST_F(AgentControllerTest, ATakenPortIsLoggedAsAnErrorNamingTheWayToAnotherPort) {
    ::testing::internal::CaptureStderr();
    controller_.start();
    waitForCalls(1, 0);
    // An address-in-use error makes a failure text that names HARROWLIN_CONTROL_PORT, and it is
    // logged on stderr with this exact prefix.
    starts_->fail(std::make_exception_ptr(std::system_error(
        std::make_error_code(std::errc::address_in_use), "control listen address 127.0.0.1")));
    waitForStatus(Kind::failed);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string failure = controller_.status().failure;
    EXPECT_NE(failure.find("HARROWLIN_CONTROL_PORT"), std::string::npos) << failure;
    EXPECT_NE(errors.find("[ERROR] app: the agent could not start: " + failure + "\n"),
              std::string::npos)
        << errors;
}

TEST_F(AgentControllerTest, StopCallsTheServerFromEveryStateAndEndsStopped) {
    // From stopped itself.
    controller_.stop();
    // Stop reaches the server even when already stopped, and the status stays stopped throughout.
    waitForCalls(0, 1);
    EXPECT_EQ(controller_.status().kind, Kind::stopped);
    stops_->release();
    waitUntil([&] { return !stops_->waiting(); });
    settle();
    EXPECT_EQ(controller_.status().kind, Kind::stopped);

    // From serving, through toggle; the status changes only once the stop is done.
    controller_.start();
    waitForCalls(1, 1);
    starts_->release(servingInfo());
    waitForStatus(Kind::serving);
    controller_.toggle();
    waitForCalls(1, 2);
    settle();
    // The status stays serving while the stop is under way and turns stopped only once it is done.
    EXPECT_EQ(controller_.status().kind, Kind::serving);
    stops_->release();
    waitForStatus(Kind::stopped);
}

TEST_F(AgentControllerTest, StopDuringAStartWaitsForItAndTheStatusEndsAsTheAgentIs) {
    controller_.start();
    waitForCalls(1, 0);
    // The stop waits for the start to finish; the second adds no further server call.
    controller_.stop();
    controller_.stop();  // one stop behind another adds nothing
    settle();
    EXPECT_EQ(stops_->calls(), 0) << "the stop ran while the start was under way";
    EXPECT_EQ(controller_.status().kind, Kind::starting);

    starts_->release(servingInfo());
    waitForCalls(1, 1);
    // Once the start completes the status is serving, and only then does the held stop run.
    EXPECT_EQ(controller_.status().kind, Kind::serving);
    stops_->release();
    waitForStatus(Kind::stopped);
    settle();
    EXPECT_EQ(stops_->calls(), 1);
}

TEST_F(AgentControllerTest, StartAskedDuringAStopRunsAfterItAndShowsStarting) {
    controller_.stop();
    waitForCalls(0, 1);
    // From stopped, the start shows starting at once but reaches the server only after the stop is
    // done.
    controller_.start();  // from stopped: queued behind the stop
    EXPECT_EQ(controller_.status().kind, Kind::starting);
    settle();
    EXPECT_EQ(starts_->calls(), 0);
    stops_->release();
    waitForCalls(1, 1);
    // After the stop completes, the queued start runs and the status stays starting.
    EXPECT_EQ(controller_.status().kind, Kind::starting);
    starts_->release(servingInfo());
    waitForStatus(Kind::serving);
}

}  // namespace
}  // namespace harrowlin::app
