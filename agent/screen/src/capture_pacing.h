#pragma once

#include <algorithm>
#include <chrono>

namespace harrowlin::agent::capture {

using Clock = std::chrono::steady_clock;

// Pacing: a picture at most once a frame interval, key frames of the source's own a little before
// their interval runs out, the pointer read at most once a frame, and the display list looked at
// now and then. Capture thread only.
struct Pacing {
    // RandR reports mode and screen size changes, but nothing when a monitor is set or deleted:
    // the display list is looked at now and then as well.
    static constexpr auto kLayoutCheckInterval = std::chrono::seconds(1);

    std::chrono::microseconds frameInterval{};
    std::chrono::milliseconds keyFrameInterval{};  // 0: no key frames of the source's own

    Clock::time_point nextFrame, nextPointerQuery, nextLayoutCheck;
    Clock::time_point lastKeyFrame;  // when the last key frame's pixels were read

    bool ownKeyFrames() const { return keyFrameInterval.count() > 0; }

    void begin(Clock::time_point now) {
        // Key frames come a little early, so that waking late or a slow read never puts them
        // further apart than the interval.
        keyFrameEvery_ =
            keyFrameInterval - std::max<Clock::duration>(2 * frameInterval, keyFrameInterval / 10);
        nextFrame = nextPointerQuery = now;
        nextLayoutCheck = now + kLayoutCheckInterval;
        lastKeyFrame = now;
    }

    bool layoutCheckDue(Clock::time_point now) const { return now >= nextLayoutCheck; }
    void layoutChecked(Clock::time_point now) { nextLayoutCheck = now + kLayoutCheckInterval; }

    bool pointerQueryDue(Clock::time_point now) const { return now >= nextPointerQuery; }
    void pointerQueried(Clock::time_point now) { nextPointerQuery = now + frameInterval; }

    bool keyFrameDue(Clock::time_point now, bool requested) const {
        return requested || (ownKeyFrames() && now >= lastKeyFrame + keyFrameEvery_);
    }

    bool frameDue(Clock::time_point now) const { return now >= nextFrame; }
    void frameTaken(Clock::time_point now) { nextFrame = std::max(nextFrame, now) + frameInterval; }
    void readFailed(Clock::time_point now) { nextFrame = now + frameInterval; }

    // When the thread must look again, given what is pending.
    Clock::time_point deadline(bool available, bool dirty, bool motionPending) const {
        auto deadline = nextLayoutCheck;
        if (available && ownKeyFrames())
            deadline = std::min(deadline, lastKeyFrame + keyFrameEvery_);
        if (available && dirty) deadline = std::min(deadline, nextFrame);
        if (motionPending) deadline = std::min(deadline, nextPointerQuery);
        return deadline;
    }

  private:
    Clock::duration keyFrameEvery_{};
};

}  // namespace harrowlin::agent::capture
