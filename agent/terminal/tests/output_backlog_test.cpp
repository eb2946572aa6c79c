#include "harrowlin/terminal/output_backlog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harrowlin::agent {
namespace {

// One step on a backlog with a high mark of 100 and a low mark of 50: bytes handed over (positive)
// or written (negative), and what the backlog says afterwards.
struct Step {
    std::int64_t change;
    std::size_t bytes;
    bool paused;
    bool changed;  // what add() or remove() returned: the pause began or ended
};

// The pause begins above the high mark and ends at the low mark, not before; each reports its
// beginning or end once; more removed than was counted leaves nothing, not a wrapped count.
TEST(OutputBacklogTest, PausesAboveTheHighMarkUntilTheLowMark) {
    const std::vector<Step> steps = {
        {+100, 100, false, false},   // at the high mark: not above it
        {+1, 101, true, true},       // above it: paused
        {-1, 100, true, false},      // back at the high mark: still paused
        {-49, 51, true, false},      // still above the low mark
        {-1, 50, false, true},       // at the low mark: the pause ends
        {+40, 90, false, false},     // below the high mark: not paused again
        {-10, 80, false, false},     // no pause to end
        {+1000, 1080, true, true},   // far above at once
        {+1, 1081, true, false},     // paused already
        {-5000, 0, false, true},     // more than counted: nothing left
        {-1, 0, false, false},       // nothing to remove
        {+51, 51, false, false},     // counting starts again from nothing
    };
    OutputBacklog backlog(100, 50);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const bool changed = step.change >= 0
                                 ? backlog.add(static_cast<std::size_t>(step.change))
                                 : backlog.remove(static_cast<std::size_t>(-step.change));
        EXPECT_EQ(backlog.bytes(), step.bytes);
        EXPECT_EQ(backlog.paused(), step.paused);
        EXPECT_EQ(changed, step.changed);
    }
}

}  // namespace
}  // namespace harrowlin::agent
