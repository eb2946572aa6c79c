#include "harrowlin/app/agent_status_text.h"

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace harrowlin::app {
namespace {

using harrowlin::app::testing::servingInfo;

TEST(AgentStatusTextTest, HeadlineAndAddressLineForEachStatus) {
    using Status = AgentController::Status;
    const struct {
        Status status;
        std::string headline;
        std::optional<std::string> address;
    } cases[] = {
        {Status::serving(servingInfo()), "연결 대기 중", "tailscale 100.64.0.7:47800"},
        {Status::failed("boom"), "오류", std::nullopt},
        {Status::starting(), "시작 중…", std::nullopt},
        {Status::stopped(), "중지됨", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentStatusText::headline(c.status), c.headline);
        EXPECT_EQ(AgentStatusText::addressLine(c.status), c.address) << c.headline;
    }
    // The starting headline ends in the single character U+2026, not in three dots.
    EXPECT_EQ(std::string("시작 중…").substr(std::string("시작 중").size()), "\u2026");
}

}  // namespace
}  // namespace harrowlin::app
