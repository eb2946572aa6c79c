/*
 * Tests X11FrameSource against virtual Xvfb X servers, along with its static fittedSize and the
 * synthetic source. FrameCollector serves as the handler. On the source's thread it lays each
 * picture onto a Canvas and stores a snapshot of the whole picture so far, with the frame's flags,
 * tiles, time, thread and optional delay, and then wakes the test threads blocked in waitBeyond or
 * waitUntil. Most tests share one 640x480 server created once per suite. The layout, no-RandR and
 * no-monitor tests start their own servers because they change outputs or monitors. Tests draw
 * through X11TestWindow or DrawnScene and check pixels with rgbAt and differingPixels.
 */
#include "harrowlin/screen/x11_frame_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "drawn_scene.h"
#include "harrowlin/testing/scheduling_delay.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "harrowlin/x11/x11_display.h"
#include "synthetic_frame_source.h"
#include "test_pictures.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using harrowlin::testing::X11TestWindow;
using harrowlin::testing::XvfbServer;
using testing::rgbAt;
using Size = X11FrameSource::Size;

// What a source delivered, for a test thread to wait on. Each frame keeps the whole picture that
// the pictures so far add up to (as the encoder keeps it), not the picture itself, so that the
// source gets its memory back as it would from the encoder.
class FrameCollector {
  public:
    struct Frame {
        // A copy taken at arrival, so later partial pictures laid over the canvas cannot change
        // it.
        std::shared_ptr<const PixelBuffer> picture;  // whole
        bool partial = false;
        bool keyFrame = false;
        std::vector<PixelBuffer::Tile> tiles;  // where the changes lay (their memory is gone)
        std::uint64_t millis = 0;
        // Lets a test tell whether the handler ran on the caller's thread or on the source's own
        // thread.
        std::thread::id thread;
        // The run-queue wait of the threads the frame depended on, until it arrived (when asked
        // for with measureDelays()).
        std::chrono::nanoseconds delayed{};
    };

    // The lambda captures this, so the collector must outlive the source's last handler call; all
    // its work is done under the mutex before waiters are woken.
    FrameSource::Handler handler() {
        return [this](std::shared_ptr<const PixelBuffer> picture, std::uint64_t millis) {
            std::lock_guard lock(mutex_);
            canvas_.apply(*picture);
            // Each frame costs a full-picture copy, about 1.2 MB at 640x480x4.
            frames_.push_back({canvas_.snapshot(), picture->partial, picture->keyFrame,
                               picture->tiles, millis, std::this_thread::get_id(),
                               delays_ ? delays_() : std::chrono::nanoseconds{}});
            arrived_.notify_all();
        };
    }
    // Before the source starts: what each frame notes as its delay.
    void measureDelays(std::function<std::chrono::nanoseconds()> delays) {
        // Assigned without taking the mutex, while the handler reads delays_ under it; this is why
        // it must be called before start.
        delays_ = std::move(delays);
    }
    // Waits until more than `count` frames have arrived; the latest one, or nothing on time-out.
    std::optional<Frame> waitBeyond(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // The predicate also covers frames that arrived before the call and spurious wake-ups; the
        // result is false only if the count is still too low at time-out.
        if (!arrived_.wait_for(lock, timeout, [&] { return frames_.size() > count; }))
            return std::nullopt;
        // This may be later than frame count+1 if several frames arrived before the waiter ran.
        return frames_.back();
    }
    // Waits until the latest frame satisfies `wanted`; that frame, or nothing on time-out.
    std::optional<Frame> waitUntil(const std::function<bool(const Frame&)>& wanted,
                                   std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // Only the latest frame is tested, so a matching frame that a newer one has already
        // followed does not count.
        if (!arrived_.wait_for(lock, timeout,
                               [&] { return !frames_.empty() && wanted(frames_.back()); }))
            return std::nullopt;
        return frames_.back();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    testing::Canvas canvas_;
    std::vector<Frame> frames_;
    std::function<std::chrono::nanoseconds()> delays_;
};

using testing::differingPixels;

TEST(FittedSizeTest, ScalesDownUnderPositiveCapsAndKeepsSidesEven) {
    struct Case {
        std::int64_t width, height;
        std::optional<std::int64_t> maxWidth, maxHeight;
        Size expected;
    };
    // The rows pin the rules: caps of zero or less, or none, are ignored, scaling keeps the aspect
    // ratio, and sides are made even with a minimum of 2. For example, 3456x2234 under 2160 rows
    // gives 3456*2160/2234 = 3341.5, which becomes 3342.
    const Case cases[] = {
        {5120, 2880, 3840, 2160, {3840, 2160}},
        {3456, 2234, 3840, 2160, {3342, 2160}},
        {3024, 1964, 3840, 2160, {3024, 1964}},
        {1511, 983, std::nullopt, std::nullopt, {1510, 982}},
        {0, 1080, std::nullopt, std::nullopt, {2, 2}},
        {1, 1, std::nullopt, std::nullopt, {2, 2}},
        {1920, 1080, 0, 0, {1920, 1080}},
        {1920, 1080, -5, std::nullopt, {1920, 1080}},
        {1920, 1080, 1000, std::nullopt, {1000, 562}},  // 562.5 rounds to 563, then down to even
        {1920, 1080, std::nullopt, 540, {960, 540}},
        {1920, 1080, 1, 1, {2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(X11FrameSource::fittedSize(c.width, c.height, c.maxWidth, c.maxHeight),
                  c.expected)
            << c.width << "x" << c.height;
}

// 30 frames of 4x2 are handed over inside start on the caller's thread; a stride of 16 is 4 pixels
// of 4 bytes.
TEST(SyntheticFrameSourceTest, HandsOverFilledImagesInsideStart) {
    FrameCollector collector;
    SyntheticFrameSource source(4, 2, 30);
    source.start(collector.handler());
    auto frames = collector.frames();
    ASSERT_EQ(frames.size(), 30u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].millis, 33 * i);
        EXPECT_EQ(frames[i].thread, std::this_thread::get_id());
        EXPECT_EQ(frames[i].picture->width, 4);
        EXPECT_EQ(frames[i].picture->stride(), 16);
        const std::uint8_t* bytes = frames[i].picture->data();
        // All 32 bytes equal the frame's fill value; for example, frame 29 gives 290 mod 256 = 34.
        EXPECT_THAT(std::vector<std::uint8_t>(bytes, bytes + 16 * 2),
                    ::testing::Each((10 * i) % 256));
    }
    source.stop();
}

class X11FrameSourceTest : public ::testing::Test {
  protected:
    // One server serves every test of this suite; it is created before the first test and
    // destroyed after the last.
    static void SetUpTestSuite() { server_ = std::make_unique<XvfbServer>(640, 480); }
    static void TearDownTestSuite() { server_.reset(); }
    static std::unique_ptr<XvfbServer> server_;
};
std::unique_ptr<XvfbServer> X11FrameSourceTest::server_;

// The first frame is whole, a key frame, delivered on another thread, and it includes the cursor
// drawn at the pointer.
TEST_F(X11FrameSourceTest, CapturesTheScreenWithTheCursorAtFullAndFittedSize) {
    X11TestWindow window(server_->displayName(), 0, 0, 640, 480);
    window.drawColourBars();
    window.setSquareCursor(6, 0x123456);
    window.warpPointer(100, 300);

    FrameCollector full;
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server_->displayName());
    source.start(full.handler());
    auto frame = full.waitBeyond(0);
    source.stop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_NE(frame->thread, std::this_thread::get_id());
    EXPECT_EQ((Size{source.capturedWidth(), source.capturedHeight()}), (Size{640, 480}));
    const PixelBuffer& picture = *frame->picture;
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 480);
    ASSERT_GE(picture.stride(), 640 * 4);
    EXPECT_FALSE(frame->partial);
    EXPECT_TRUE(frame->keyFrame);
    // Bars are 80 px wide, so bar*80+40 is each bar's centre, checked at the top, middle and
    // bottom rows.
    for (int bar = 0; bar < 8; ++bar)
        for (int y : {0, 200, 479})
            EXPECT_EQ(rgbAt(picture, bar * 80 + 40, y),
                      X11TestWindow::kBarColours[static_cast<std::size_t>(bar)])
                << "bar " << bar << " row " << y;
    EXPECT_EQ(rgbAt(picture, 0, 0), 0xFFFFFFu);
    EXPECT_EQ(rgbAt(picture, 639, 479), 0x000000u);
    // The cursor square, its hot spot at the pointer.
    EXPECT_EQ(rgbAt(picture, 100, 300), 0x123456u);
    EXPECT_EQ(rgbAt(picture, 105, 305), 0x123456u);
    EXPECT_EQ(rgbAt(picture, 106, 306), X11TestWindow::kBarColours[1]);
    EXPECT_EQ(rgbAt(picture, 99, 299), X11TestWindow::kBarColours[1]);

    // Presentation times are milliseconds of the monotonic clock.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The time must fall within the 10 s before now on steady_clock, which bounds its epoch and
    // unit.
    EXPECT_LE(frame->millis, static_cast<std::uint64_t>(now.count()));
    EXPECT_GE(frame->millis + 10000, static_cast<std::uint64_t>(now.count()));

    // Half the width: scaled, not cropped.
    FrameCollector half;
    // A width cap of 320 on a 640x480 screen gives 320x240; bars 40 wide centred at bar*40+20 show
    // the picture was scaled rather than cut.
    X11FrameSource scaled(320, std::nullopt, std::nullopt, 30, server_->displayName());
    scaled.start(half.handler());
    frame = half.waitBeyond(0);
    scaled.stop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((Size{frame->picture->width, frame->picture->height}), (Size{320, 240}));
    for (int bar = 0; bar < 8; ++bar)
        EXPECT_EQ(rgbAt(*frame->picture, bar * 40 + 20, 20),
                  X11TestWindow::kBarColours[static_cast<std::size_t>(bar)]);
}

TEST_F(X11FrameSourceTest, AStaticScreenYieldsFewFramesAndChangesYieldFramesAgain) {
    X11TestWindow window(server_->displayName(), 0, 0, 640, 480);
    window.fill(0, 0, 640, 480, 0x202020);
    window.warpPointer(10, 10);

    FrameCollector collector;
    // A 10 s interval keeps periodic key frames out of the 1.5 s window, so frames there come only
    // from changes.
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server_->displayName(),
                          10s);
    source.start(collector.handler());
    ASSERT_TRUE(collector.waitBeyond(0).has_value());
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(collector.count(), 2u) << "frames of a static screen";

    // Drawing brings a frame with the new content.
    std::size_t before = collector.count();
    window.fill(300, 200, 20, 20, 0xFF0000);
    auto frame = collector.waitBeyond(before, 3s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(rgbAt(*frame->picture, 310, 210), 0xFF0000u);

    // So does moving the pointer alone, and the cursor is drawn where it went.
    window.setSquareCursor(4, 0x00FF00);
    // Lets the cursor change be read before the count is taken, so the next frame is due to the
    // movement alone.
    std::this_thread::sleep_for(200ms);
    before = collector.count();
    window.movePointer(400, 100);
    frame = collector.waitBeyond(before, 3s);
    ASSERT_TRUE(frame.has_value());
    // The 4-pixel cursor at 400,100 covers 401,101.
    EXPECT_EQ(rgbAt(*frame->picture, 401, 101), 0x00FF00u);

    // Continuous drawing is delivered at no more than fps frames a second.
    before = collector.count();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < 1s; ++i) {
        // The fill colour differs at every step, because consecutive i differ by 0x010101 mod
        // 2^24, so each fill is new content.
        window.fill(0, 0, 50, 50, static_cast<std::uint32_t>(i * 0x010101) & 0xFFFFFF);
        std::this_thread::sleep_for(2ms);
    }
    const auto duringDrawing = collector.count() - before;
    // About 500 fills in one second at 30 fps allow at most about 30 frames; 33 allows slack, and
    // 5 shows the changes did arrive.
    EXPECT_GE(duringDrawing, 5u);
    EXPECT_LE(duringDrawing, 33u);
    source.stop();

    // Times never go back.
    auto frames = collector.frames();
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_LE(frames[i - 1].millis, frames[i].millis);
}

// At least 7 frames within 60 s, every one whole and a key frame.
TEST_F(X11FrameSourceTest, AStillScreenYieldsWholeKeyFramesAtMostTheIntervalApart) {
    FrameCollector collector;
    // What a busy machine holds up: the capture thread and the X server. The time they waited for
    // a processor between two frames does not count against the interval.
    collector.measureDelays([pid = server_->pid()] {
        // The differences of these values between two frames are taken as the time the capture
        // thread and the server waited to run between them.
        return harrowlin::testing::runQueueWait(::getpid(), "capture") +
               harrowlin::testing::runQueueWait(pid);
    });
    // One second, as a shorter stand-in for the real two. The deadlines themselves are checked
    // exactly by the pacing tests; a thread woken up a little late may pass the interval by a
    // little (seen: 80 ms with every core busy).
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server_->displayName(),
                          1000ms);
    source.start(collector.handler());
    const bool enough = collector.waitBeyond(6, 60s).has_value();
    source.stop();
    ASSERT_TRUE(enough) << "a still screen stopped yielding key frames";
    const auto frames = collector.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].keyFrame && !frames[i].partial) << "frame " << i;
        if (i > 0) {
            // The gap must be at least half the interval, and the gap minus the added waiting time
            // must be at most 1.25 intervals.
            const auto gap = std::chrono::milliseconds(frames[i].millis - frames[i - 1].millis);
            // Only key frames come, and not much before they are due.
            EXPECT_GE(gap, 500ms) << "frame " << i;
            const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
                frames[i].delayed - frames[i - 1].delayed);
            EXPECT_LE(gap - held, 1250ms) << "frame " << i << ": " << gap.count() << " ms apart, "
                                          << held.count() << " ms of it waiting for a processor";
        }
    }
    // Nothing arrives after stop.
    std::this_thread::sleep_for(300ms);
    // A 300 ms pause after stop at a 1000 ms interval adds no frame.
    EXPECT_EQ(collector.count(), frames.size());
}

// With a 10 s interval on a still screen, only requestKeyFrame, called from another thread, can
// bring a frame within 2 s.
TEST_F(X11FrameSourceTest, AKeyFrameRequestBringsAWholePictureOnAStillScreen) {
    FrameCollector collector;
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server_->displayName(),
                          10s);
    source.start(collector.handler());
    ASSERT_TRUE(collector.waitBeyond(0).has_value());
    std::this_thread::sleep_for(300ms);
    const std::size_t before = collector.count();
    std::thread([&] { source.requestKeyFrame(); }).join();
    const auto frame = collector.waitBeyond(before, 2s);
    source.stop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_TRUE(frame->keyFrame);
    EXPECT_FALSE(frame->partial);
}

// Each step draws on the screen; the pictures that follow must add up to exactly what was drawn,
// the cursor included, and changes come as partial pictures of even-aligned tiles.
TEST_F(X11FrameSourceTest, ChangesArriveAsPartialPicturesThatAddUpToTheScreen) {
    // Each step must show in frames that add up to the drawing exactly; afterwards, the partial
    // frames' tiles are checked for alignment.
    constexpr int kWidth = 640, kHeight = 480;
    testing::DrawnScene scene(server_->displayName(), kWidth, kHeight, 6);
    auto fill = [&](int x, int y, int width, int height, std::uint32_t rgb) {
        scene.fill(x, y, width, height, rgb);
    };

    FrameCollector collector;
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server_->displayName(),
                          10s);
    source.start(collector.handler());

    struct Step {
        const char* what;
        std::function<void()> draw;
    };
    const Step steps[] = {
        {"the first picture", [] {}},
        {"a small rectangle", [&] { fill(300, 220, 24, 16, 0xFF0000); }},
        {"the rectangle moved",
         [&] {
             fill(300, 220, 24, 16, 0x404040);
             fill(330, 226, 24, 16, 0xFF0000);
         }},
        {"a region filled", [&] { fill(40, 40, 200, 120, 0x00A0FF); }},
        {"odd coordinates", [&] { fill(101, 57, 33, 17, 0xFFFF00); }},
        {"at the screen's edge", [&] { fill(611, 451, 29, 29, 0x00FF80); }},
        {"two rectangles at once",
         [&] {
             fill(10, 400, 20, 20, 0xFF00FF);
             fill(600, 10, 30, 30, 0x0000FF);
         }},
        {"the cursor moved", [&] { scene.movePointer(401, 121); }},
        {"drawing under the cursor", [&] { fill(398, 118, 4, 4, 0x00FF00); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.draw();
        // Syncing first means the expected picture matches what the server has drawn before the
        // wait starts.
        scene.sync();
        const auto expected = scene.expected();
        // Waits for the latest accumulated picture to have zero pixels differing from the scene,
        // cursor included.
        const auto frame = collector.waitUntil(
            [&](const FrameCollector::Frame& f) {
                return differingPixels(*f.picture, *expected) == 0;
            },
            3s);
        EXPECT_TRUE(frame.has_value())
            << differingPixels(*collector.frames().back().picture, *expected)
            << " pixels differ from what was drawn";
    }
    source.stop();

    const auto frames = collector.frames();
    bool severalTiles = false;
    std::size_t partial = 0;
    // Frame 0 is the first whole picture, so checks start at 1 and cover only partial frames.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (!frames[i].partial) continue;
        ++partial;
        severalTiles |= frames[i].tiles.size() > 1;
        for (const auto& t : frames[i].tiles) {
            // Tiles start on even coordinates, and their sides are even unless they reach the
            // right or bottom edge; for example, the 33x17 fill at 101,57 needs a tile starting at
            // 100,56 or before.
            EXPECT_TRUE(t.x % 2 == 0 && t.y % 2 == 0) << t.x << "," << t.y;
            EXPECT_TRUE(t.width % 2 == 0 || t.x + t.width == kWidth) << t.width;
            EXPECT_TRUE(t.height % 2 == 0 || t.y + t.height == kHeight) << t.height;
            // Each tile must stay under half the screen, 153600 pixels, so the changes were not
            // read as the whole screen.
            EXPECT_LT(t.width * t.height, kWidth * kHeight / 2);
        }
    }
    // Nine steps, of which the first draws nothing, must give at least 8 partial frames.
    EXPECT_GE(partial, std::size(steps) - 1) << "changes were read whole";
    // The step with rectangles at 10,400 and 600,10 must give some frame with more than one tile.
    EXPECT_TRUE(severalTiles) << "two rectangles apart were never read as two";
}

TEST_F(X11FrameSourceTest, AnUnknownDisplayFallsBackToTheMainOneWithALogLine) {
    FrameCollector collector;
    // The third argument is a display ID that does not exist on this server.
    X11FrameSource source(std::nullopt, std::nullopt, 12345u, 30, server_->displayName());
    ::testing::internal::CaptureStderr();
    source.start(collector.handler());
    EXPECT_TRUE(collector.waitBeyond(0).has_value());
    // The capture looks at the displays again every second; the line is not said again.
    std::this_thread::sleep_for(1500ms);
    source.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "displayID 12345 not found among 1 displays; falling back to primary";
    EXPECT_THAT(log, ::testing::HasSubstr(line));
    // find equal to rfind means the line appears exactly once in the log.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(source.capturedWidth(), 640);
    source.stop();  // a second stop does nothing
}

// stop inside the handler must end the capture from the capture thread without hanging, and there
// must be no further calls.
TEST_F(X11FrameSourceTest, StopFromInsideTheHandlerEndsTheCapture) {
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server_->displayName(),
                          50ms);
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    source.start([&](std::shared_ptr<const PixelBuffer>, std::uint64_t) {
        source.stop();
        std::lock_guard lock(mutex);
        ++calls;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return calls > 0; }));
    lock.unlock();
    // The mutex is released during the pause so that a late call could still raise the count; at
    // 50 ms, 300 ms would allow several.
    std::this_thread::sleep_for(300ms);
    lock.lock();
    EXPECT_EQ(calls, 1);
}

TEST(X11FrameSourceLayoutTest, FollowsTheDisplayWhenItsSizeChangesMidStream) {
    // Its own server, since the test adds a monitor.
    XvfbServer server(640, 480);
    X11TestWindow window(server.displayName(), 0, 0, 640, 480);
    window.drawColourBars();
    window.sync();
    FrameCollector collector;
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server.displayName(), 10s);
    source.start(collector.handler());
    ASSERT_TRUE(collector.waitBeyond(0).has_value());

    // The output's display becomes its top-left quarter: same display, smaller.
    server.addMonitor("small", 0, 0, 320, 240, {"screen"});
    auto frame = collector.waitUntil(
        [](const FrameCollector::Frame& f) { return f.picture->width == 320; }, 5s);
    ASSERT_TRUE(frame.has_value()) << "no picture at the new size";
    EXPECT_EQ(frame->picture->height, 240);
    EXPECT_TRUE(frame->keyFrame && !frame->partial);
    EXPECT_EQ((Size{source.capturedWidth(), source.capturedHeight()}), (Size{320, 240}));
    // The left four 80-px bars drawn at 640 wide lie inside the 320-px quarter, unscaled.
    for (int bar = 0; bar < 4; ++bar)
        EXPECT_EQ(rgbAt(*frame->picture, bar * 80 + 40, 100),
                  X11TestWindow::kBarColours[static_cast<std::size_t>(bar)]);

    // The stream goes on there.
    window.fill(10, 10, 20, 20, 0xFF0000);
    window.sync();
    frame = collector.waitUntil(
        [](const FrameCollector::Frame& f) { return rgbAt(*f.picture, 20, 20) == 0xFF0000; }, 3s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->picture->width, 320);
    source.stop();
}

TEST(X11FrameSourceLayoutTest, FallsBackToTheMainDisplayWhenItsOwnGoesAway) {
    XvfbServer server(640, 480);
    server.addMonitor("left", 0, 0, 400, 480, {"screen"});
    server.addMonitor("right", 400, 0, 240, 480);
    server.setPrimaryOutput("screen");
    // The display ID is formed from the monitor's atom with the high bit set.
    const std::uint32_t right = 0x80000000u | x11::X11Display(server.displayName()).atom("right");
    FrameCollector collector;
    X11FrameSource source(std::nullopt, std::nullopt, right, 30, server.displayName(), 10s);
    source.start(collector.handler());
    ASSERT_TRUE(collector.waitBeyond(0).has_value());
    EXPECT_EQ(source.capturedWidth(), 240);

    ::testing::internal::CaptureStderr();
    // With "right" deleted, only one monitor remains, which matches the "among 1 displays" in the
    // logged line.
    server.deleteMonitor("right");
    const auto frame = collector.waitUntil(
        [](const FrameCollector::Frame& f) { return f.picture->width == 400; }, 5s);
    source.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(frame.has_value()) << "no picture of the main display";
    EXPECT_EQ(frame->picture->height, 480);
    EXPECT_TRUE(frame->keyFrame && !frame->partial);
    EXPECT_THAT(log, ::testing::HasSubstr("not found among 1 displays; falling back to primary"));
}

TEST(X11FrameSourceWithoutRandRTest, CapturesTheRootWindowAsTheOneDisplay) {
    // Without RandR, the root window is captured whole, even with display ID 7 requested.
    XvfbServer server(640, 480, /*randr=*/false);
    X11TestWindow window(server.displayName(), 0, 0, 640, 480);
    window.drawColourBars();
    window.sync();
    FrameCollector collector;
    X11FrameSource source(std::nullopt, std::nullopt, 7u, 30, server.displayName());
    ::testing::internal::CaptureStdout();
    source.start(collector.handler());
    // The line is logged within start itself, since stdout is read back as soon as start returns.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, ::testing::HasSubstr("capturing the root window"));
    const auto frame = collector.waitBeyond(0);
    source.stop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((Size{frame->picture->width, frame->picture->height}), (Size{640, 480}));
    // x = 600 lies in bar 7, the last of 80-px bars.
    EXPECT_EQ(rgbAt(*frame->picture, 600, 200), X11TestWindow::kBarColours[7]);
}

TEST(X11FrameSourceWithoutMonitorTest, FailsWithNoDisplayAvailable) {
    XvfbServer server(640, 480);
    // With its only output disabled, the server offers no display to capture.
    server.disableOutput("screen");
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server.displayName());
    try {
        source.start([](auto, auto) {});
        ADD_FAILURE() << "started without a monitor";
    } catch (const std::system_error& e) {
        // The failure is code 1 in the capture category, named "harrowlin.capture", with the
        // message "no display available".
        EXPECT_EQ(e.code(), std::error_code(1, captureErrorCategory()));
        EXPECT_STREQ(e.code().category().name(), "harrowlin.capture");
        EXPECT_EQ(std::string(e.what()), "no display available");
    }
    // stop is still called after the failed start.
    source.stop();
}

}  // namespace
}  // namespace harrowlin::agent
