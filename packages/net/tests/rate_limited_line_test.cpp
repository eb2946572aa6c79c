#include "harrowlin/net/rate_limited_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace harrowlin::net {
namespace {

using namespace std::chrono_literals;

// Lines at given offsets from a start, each with what the limiter lets through (or nothing).
struct Step {
    RateLimitedLine::Clock::duration at;
    std::optional<std::string> written;
};

void expectSteps(RateLimitedLine& limit, const std::vector<Step>& steps) {
    const auto start = RateLimitedLine::Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(limit.next("line " + std::to_string(i), start + steps[i].at), steps[i].written)
            << "line " << i;
    }
}

// One line a period: the period runs from the line written, and the next one written counts
// what was held back since.
TEST(RateLimitedLineTest, OneLineAPeriodCountsWhatWasHeldBack) {
    RateLimitedLine limit(1s);
    expectSteps(limit, {{0ms, "line 0"},
                        {500ms, std::nullopt},
                        {999ms, std::nullopt},
                        {1000ms, "line 3 (2 more since the last line)"},
                        {1500ms, std::nullopt},
                        {2100ms, "line 5 (1 more since the last line)"},
                        {5000ms, "line 6"}});
}

// Several lines a period, with the count worded as the caller says.
TEST(RateLimitedLineTest, SeveralLinesAPeriodWithTheCallersWording) {
    RateLimitedLine limit(1s, 2, "lines like it held back before");
    expectSteps(limit, {{0ms, "line 0"},
                        {100ms, "line 1"},
                        {200ms, std::nullopt},
                        {900ms, std::nullopt},
                        {1000ms, "line 4 (2 lines like it held back before)"},
                        {1100ms, "line 5"},
                        {1200ms, std::nullopt}});
}

}  // namespace
}  // namespace harrowlin::net
