#include "harrowlin/screen/x11_frame_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "synthetic_frame_source.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using testing::X11TestWindow;
using testing::XvfbServer;
using Size = X11FrameSource::Size;

// What a source delivered, for a test thread to wait on.
class FrameCollector {
  public:
    struct Frame {
        std::shared_ptr<const PixelBuffer> picture;
        std::uint64_t millis;
        std::thread::id thread;
    };

    FrameSource::Handler handler() {
        return [this](std::shared_ptr<const PixelBuffer> picture, std::uint64_t millis) {
            std::lock_guard lock(mutex_);
            frames_.push_back({std::move(picture), millis, std::this_thread::get_id()});
            arrived_.notify_all();
        };
    }
    // Waits until more than `count` frames have arrived; the latest one, or nothing on time-out.
    std::optional<Frame> waitBeyond(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] { return frames_.size() > count; }))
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
    std::vector<Frame> frames_;
};

// The pixel at (x, y) as 0xRRGGBB.
std::uint32_t rgbAt(const PixelBuffer& picture, int x, int y) {
    const std::uint8_t* p =
        picture.bytes.data() + static_cast<std::ptrdiff_t>(y) * picture.stride + x * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

TEST(FittedSizeTest, ScalesDownUnderPositiveCapsAndKeepsSidesEven) {
    struct Case {
        std::int64_t width, height;
        std::optional<std::int64_t> maxWidth, maxHeight;
        Size expected;
    };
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
        EXPECT_EQ(frames[i].picture->stride, 16);
        EXPECT_THAT(frames[i].picture->bytes, ::testing::Each((10 * i) % 256));
    }
    source.stop();
}

class X11FrameSourceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<XvfbServer>(640, 480); }
    static void TearDownTestSuite() { server_.reset(); }
    static std::unique_ptr<XvfbServer> server_;
};
std::unique_ptr<XvfbServer> X11FrameSourceTest::server_;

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
    ASSERT_GE(picture.stride, 640 * 4);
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
    EXPECT_LE(frame->millis, static_cast<std::uint64_t>(now.count()));
    EXPECT_GE(frame->millis + 10000, static_cast<std::uint64_t>(now.count()));

    // Half the width: scaled, not cropped.
    FrameCollector half;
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
    std::this_thread::sleep_for(200ms);
    before = collector.count();
    window.movePointer(400, 100);
    frame = collector.waitBeyond(before, 3s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(rgbAt(*frame->picture, 401, 101), 0x00FF00u);

    // Continuous drawing is delivered at no more than fps frames a second.
    before = collector.count();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < 1s; ++i) {
        window.fill(0, 0, 50, 50, static_cast<std::uint32_t>(i * 0x010101) & 0xFFFFFF);
        std::this_thread::sleep_for(2ms);
    }
    const auto duringDrawing = collector.count() - before;
    EXPECT_GE(duringDrawing, 5u);
    EXPECT_LE(duringDrawing, 33u);
    source.stop();

    // Times never go back.
    auto frames = collector.frames();
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_LE(frames[i - 1].millis, frames[i].millis);
}

TEST_F(X11FrameSourceTest, AStaticScreenStillYieldsAFrameEachIdleInterval) {
    FrameCollector collector;
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server_->displayName(),
                          200ms);
    source.start(collector.handler());
    std::this_thread::sleep_for(1100ms);
    source.stop();
    const std::size_t count = collector.count();
    EXPECT_GE(count, 3u);
    EXPECT_LE(count, 8u);
    // Nothing arrives after stop.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.count(), count);
}

TEST_F(X11FrameSourceTest, AnUnknownDisplayFallsBackToTheMainOneWithALogLine) {
    FrameCollector collector;
    X11FrameSource source(std::nullopt, std::nullopt, 12345u, 30, server_->displayName());
    ::testing::internal::CaptureStderr();
    source.start(collector.handler());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr(
                         "displayID 12345 not found among 1 displays; falling back to primary"));
    EXPECT_TRUE(collector.waitBeyond(0).has_value());
    EXPECT_EQ(source.capturedWidth(), 640);
    source.stop();
    source.stop();  // a second stop does nothing
}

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
    std::this_thread::sleep_for(300ms);
    lock.lock();
    EXPECT_EQ(calls, 1);
}

TEST(X11FrameSourceWithoutMonitorTest, FailsWithNoDisplayAvailable) {
    XvfbServer server(640, 480);
    server.disableOutput("screen");
    X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30, server.displayName());
    try {
        source.start([](auto, auto) {});
        ADD_FAILURE() << "started without a monitor";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(1, captureErrorCategory()));
        EXPECT_STREQ(e.code().category().name(), "harrowlin.capture");
        EXPECT_EQ(std::string(e.what()), "no display available");
    }
    source.stop();
}

}  // namespace
}  // namespace harrowlin::agent
