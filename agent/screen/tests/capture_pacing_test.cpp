#include "capture_pacing.h"

#include <gtest/gtest.h>

namespace harrowlin::agent::capture {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 100s;

Pacing startedPacing(std::chrono::microseconds frameInterval, std::chrono::milliseconds keyFrames) {
    Pacing pacing;
    pacing.frameInterval = frameInterval;
    pacing.keyFrameInterval = keyFrames;
    pacing.begin(t0);
    return pacing;
}

TEST(CapturePacingTest, OwnKeyFramesComeALittleBeforeTheirInterval) {
    // Early by two frames or a tenth of the interval, whichever is more; never without an
    // interval, always on request.
    struct Case {
        std::chrono::microseconds frameInterval;
        std::chrono::milliseconds keyFrameInterval;
        Clock::duration after;
        bool requested;
        bool due;
    } cases[] = {
        {33'333us, 2000ms, 0ms, false, false},     {33'333us, 2000ms, 1799ms, false, false},
        {33'333us, 2000ms, 1800ms, false, true},   {33'333us, 2000ms, 0ms, true, true},
        {200'000us, 2000ms, 1599ms, false, false},  // two frames (400 ms) are more than a tenth
        {200'000us, 2000ms, 1600ms, false, true},  {33'333us, 0ms, 3600s, false, false},
        {33'333us, 0ms, 0ms, true, true},
    };
    for (const Case& c : cases) {
        const Pacing pacing = startedPacing(c.frameInterval, c.keyFrameInterval);
        EXPECT_EQ(pacing.keyFrameDue(t0 + c.after, c.requested), c.due)
            << c.frameInterval.count() << " us frames, " << c.keyFrameInterval.count()
            << " ms key frames, after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count() << " ms";
    }
}

TEST(CapturePacingTest, TheNextKeyFrameCountsFromTheLastOne) {
    Pacing pacing = startedPacing(33'333us, 2000ms);
    pacing.lastKeyFrame = t0 + 500ms;  // a requested one
    EXPECT_FALSE(pacing.keyFrameDue(t0 + 1800ms, false));
    EXPECT_TRUE(pacing.keyFrameDue(t0 + 2300ms, false));
}

TEST(CapturePacingTest, PicturesKeepAFrameIntervalApartWithoutCatchingUp) {
    Pacing pacing = startedPacing(40ms, 2000ms);
    EXPECT_TRUE(pacing.frameDue(t0));  // the first picture goes out at once
    pacing.frameTaken(t0);
    EXPECT_FALSE(pacing.frameDue(t0 + 39ms));
    EXPECT_TRUE(pacing.frameDue(t0 + 40ms));
    // Taken late: the next one is a whole interval after it, not sooner to catch up.
    pacing.frameTaken(t0 + 100ms);
    EXPECT_FALSE(pacing.frameDue(t0 + 139ms));
    EXPECT_TRUE(pacing.frameDue(t0 + 140ms));
    // A failed read is tried again a frame later.
    pacing.readFailed(t0 + 200ms);
    EXPECT_FALSE(pacing.frameDue(t0 + 239ms));
    EXPECT_TRUE(pacing.frameDue(t0 + 240ms));
}

TEST(CapturePacingTest, ThePointerAndTheDisplayListAreLookedAtNowAndThen) {
    Pacing pacing = startedPacing(40ms, 2000ms);
    EXPECT_TRUE(pacing.pointerQueryDue(t0));
    pacing.pointerQueried(t0 + 5ms);
    EXPECT_FALSE(pacing.pointerQueryDue(t0 + 44ms));
    EXPECT_TRUE(pacing.pointerQueryDue(t0 + 45ms));

    EXPECT_FALSE(pacing.layoutCheckDue(t0 + Pacing::kLayoutCheckInterval - 1ms));
    EXPECT_TRUE(pacing.layoutCheckDue(t0 + Pacing::kLayoutCheckInterval));
    pacing.layoutChecked(t0 + 1500ms);
    EXPECT_FALSE(pacing.layoutCheckDue(t0 + 1500ms + Pacing::kLayoutCheckInterval - 1ms));
}

TEST(CapturePacingTest, TheDeadlineIsTheEarliestOfWhatIsPending) {
    // Next picture at +40 ms, pointer at +50 ms, own key frame at +1800 ms, display list at +3 s.
    const auto frame = t0 + 40ms, pointer = t0 + 50ms, keyFrame = t0 + 1800ms, layout = t0 + 3s;
    struct Case {
        std::chrono::milliseconds keyFrameInterval;
        bool available, dirty, motionPending;
        Clock::time_point deadline;
    } cases[] = {
        {2000ms, false, false, false, layout}, {2000ms, true, false, false, keyFrame},
        {0ms, true, false, false, layout},     {2000ms, true, true, false, frame},
        {2000ms, false, true, false, layout},  // nothing to capture: changes wait
        {2000ms, false, false, true, pointer}, {2000ms, true, false, true, pointer},
        {2000ms, true, true, true, frame},
    };
    for (const Case& c : cases) {
        Pacing pacing = startedPacing(40ms, c.keyFrameInterval);
        pacing.frameTaken(t0);
        pacing.pointerQueried(t0 + 10ms);
        pacing.layoutChecked(t0 + 2s);
        EXPECT_EQ(pacing.deadline(c.available, c.dirty, c.motionPending), c.deadline)
            << "key frames " << c.keyFrameInterval.count() << " ms, available " << c.available
            << ", dirty " << c.dirty << ", motion " << c.motionPending;
    }
}

}  // namespace
}  // namespace harrowlin::agent::capture
