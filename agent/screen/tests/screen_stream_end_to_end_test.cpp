// The whole screen stream under Xvfb: an X11 capture of a known picture, through the stream
// coordinator and the encoder into media frame records, decoded by the SDK's decoder and compared
// with what was captured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "drawn_scene.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/screen/stream_coordinator.h"
#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/sdk/video_decoder.h"
#include "harrowlin/testing/scheduling_delay.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "test_pictures.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;

// Keeps the whole picture that the source's pictures add up to at each presentation time, before
// passing them on.
class RecordingFrameSource : public FrameSource {
  public:
    using Pictures = std::map<std::uint64_t, std::shared_ptr<const PixelBuffer>>;

    RecordingFrameSource(std::unique_ptr<FrameSource> inner, std::shared_ptr<Pictures> pictures,
                         std::shared_ptr<std::mutex> mutex)
        : inner_(std::move(inner)), pictures_(std::move(pictures)), mutex_(std::move(mutex)) {}

    void start(Handler handler) override {
        inner_->start([this, handler = std::move(handler)](
                          std::shared_ptr<const PixelBuffer> picture, std::uint64_t millis) {
            {
                std::lock_guard guard(*mutex_);
                canvas_.apply(*picture);
                (*pictures_)[millis] = canvas_.snapshot();
            }
            handler(std::move(picture), millis);
        });
    }
    void stop() override { inner_->stop(); }

  private:
    testing::Canvas canvas_;  // guarded by *mutex_
    std::unique_ptr<FrameSource> inner_;
    std::shared_ptr<Pictures> pictures_;
    std::shared_ptr<std::mutex> mutex_;
};

// Keeps every frame and, decoding them as they come, the latest picture a viewer would show.
class WaitingSink : public MediaSink {
  public:
    WaitingSink() {
        decoder_.setOnDecoded([this](std::shared_ptr<const sdk::PixelBuffer> p, std::uint64_t) {
            latest_ = std::move(p);
        });
    }
    void broadcast(const protocol::MediaFrame& frame) override {
        std::lock_guard guard(mutex_);
        frames_.push_back(frame);
        decoder_.decode(frame.payload, frame.meta.frameID);
        arrived_.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    // Waits until the latest decoded picture satisfies `wanted`; false on time-out.
    bool waitForPicture(const std::function<bool(const sdk::PixelBuffer&)>& wanted,
                        std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return latest_ && wanted(*latest_); });
    }
    std::vector<protocol::MediaFrame> frames() {
        std::lock_guard guard(mutex_);
        return frames_;
    }
    std::shared_ptr<const sdk::PixelBuffer> latest() {
        std::lock_guard guard(mutex_);
        return latest_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<protocol::MediaFrame> frames_;
    sdk::VideoDecoder decoder_;
    std::shared_ptr<const sdk::PixelBuffer> latest_;
};

// A coordinator streaming the X display through its own X11 capture source.
std::unique_ptr<StreamCoordinator> x11Coordinator(const std::string& display,
                                                  std::shared_ptr<MediaSink> sink,
                                                  std::chrono::milliseconds keyFrameInterval,
                                                  H264Encoder::Settings settings = {}) {
    return std::make_unique<StreamCoordinator>(
        [display, keyFrameInterval](const protocol::CaptureFrameRequest& request) {
            return std::make_unique<X11FrameSource>(request.maxWidth, request.maxHeight,
                                                    request.displayID, 30, display,
                                                    keyFrameInterval);
        },
        std::vector<std::shared_ptr<MediaSink>>{std::move(sink)}, settings);
}

class ScreenStreamEndToEndTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<harrowlin::testing::XvfbServer>(1920, 1080);
    }
    static void TearDownTestSuite() { server_.reset(); }

    static std::unique_ptr<harrowlin::testing::XvfbServer> server_;
};
std::unique_ptr<harrowlin::testing::XvfbServer> ScreenStreamEndToEndTest::server_;

// Colour bars over the top two thirds; below, black "text": short strokes of 1-2 pixels in rows of
// 6 x 10 cells, as dense as small print.
void drawKnownPicture(harrowlin::testing::X11TestWindow& window) {
    window.drawColourBars();
    const int top = window.height() * 2 / 3;
    window.fill(0, top, window.width(), window.height() - top, 0xFFFFFF);
    for (int cy = top / 10 + 1; cy * 10 + 10 < window.height(); ++cy) {
        for (int cx = 1; cx * 6 + 6 < window.width() / 2; ++cx) {
            const unsigned h = static_cast<unsigned>(cx * 7919 + cy * 104729) * 2654435761u;
            if ((h >> 7) % 5 == 0) continue;  // a space
            if ((h >> 3) & 1) {
                window.fill(cx * 6, cy * 10 + 2 + static_cast<int>(h % 6), 5, 1, 0x000000);
            } else {
                window.fill(cx * 6 + static_cast<int>(h % 5), cy * 10 + 2,
                            1 + static_cast<int>((h >> 4) & 1), 7, 0x000000);
            }
        }
    }
}

TEST_F(ScreenStreamEndToEndTest, DecodedStreamMatchesTheCapturedScreen) {
    // Bars 192 pixels wide: at both sizes (the 1000-pixel width scales them to 100) their edges
    // fall between 4:2:0 chroma samples. An edge of two saturated colours inside one chroma sample
    // loses up to half its colour difference in any 4:2:0 stream; with 240-pixel bars scaled to
    // 125 that alone brings the picture down to 33.6 dB before any encoding.
    harrowlin::testing::X11TestWindow window(server_->displayName(), 0, 0, 1536, 1080);
    drawKnownPicture(window);
    window.sync();

    struct Case {
        std::optional<std::int64_t> maxWidth;
        int width, height;
    };
    for (const Case& c : {Case{std::nullopt, 1920, 1080}, Case{1000, 1000, 562}}) {
        SCOPED_TRACE(c.width);
        auto pictures = std::make_shared<RecordingFrameSource::Pictures>();
        auto picturesMutex = std::make_shared<std::mutex>();
        auto sink = std::make_shared<WaitingSink>();
        const std::string display = server_->displayName();
        StreamCoordinator coordinator(
            [&](const protocol::CaptureFrameRequest& request) {
                return std::make_unique<RecordingFrameSource>(
                    std::make_unique<X11FrameSource>(request.maxWidth, request.maxHeight,
                                                     request.displayID, 30, display),
                    pictures, picturesMutex);
            },
            {sink}, H264Encoder::Settings{});

        protocol::CaptureFrameRequest request;
        request.maxWidth = c.maxWidth;
        blockingWait(coordinator.startStream(request));
        ASSERT_TRUE(sink->waitFor(1));
        window.fill(100, 100, 300, 200, 0x204080);  // a change: the next frame is a P frame
        window.sync();
        ASSERT_TRUE(sink->waitFor(2));
        blockingWait(coordinator.stopStream());

        sdk::VideoDecoder decoder;
        std::map<std::uint64_t, std::shared_ptr<const sdk::PixelBuffer>> decoded;
        decoder.setOnDecoded(
            [&](std::shared_ptr<const sdk::PixelBuffer> p, std::uint64_t id) { decoded[id] = p; });
        const auto frames = sink->frames();
        EXPECT_TRUE(frames.front().meta.isKeyframe);
        for (const auto& frame : frames) {
            EXPECT_EQ(frame.meta.width, c.width);
            EXPECT_EQ(frame.meta.height, c.height);
            decoder.decode(frame.payload, frame.meta.frameID);
        }
        ASSERT_EQ(decoded.size(), frames.size());
        std::lock_guard guard(*picturesMutex);
        for (const auto& frame : frames) {
            const auto& captured = pictures->at(frame.meta.presentationTimeMillis);
            const auto& picture = decoded.at(frame.meta.frameID);
            ASSERT_EQ(picture->width, captured->width);
            ASSERT_EQ(picture->height, captured->height);
            EXPECT_GE(testing::psnr(*captured, picture->bytes.data(), picture->stride), 35.0)
                << "frame " << frame.meta.frameID;
        }
    }
}

// A scene drawn in steps on a small screen: after each step the viewer's picture comes to match
// what was drawn (as 4:2:0 can show it), over the whole picture and where the step drew.
TEST(ScreenStreamStepsTest, EachStepDecodesToWhatWasDrawnAlsoAfterASizeChange) {
    constexpr int kWidth = 640, kHeight = 480;
    harrowlin::testing::XvfbServer server(kWidth, kHeight);
    testing::DrawnScene scene(server.displayName(), kWidth, kHeight, 8);
    auto fill = [&](int x, int y, int width, int height, std::uint32_t rgb) {
        scene.fill(x, y, width, height, rgb);
    };

    auto sink = std::make_shared<WaitingSink>();
    auto coordinator = x11Coordinator(server.displayName(), sink, 10s);
    blockingWait(coordinator->startStream({}));

    struct Step {
        const char* what;
        std::function<void()> draw;
        int x, y, width, height;  // where it drew
        int screenWidth = kWidth, screenHeight = kHeight;
    };
    const Step steps[] = {
        {"the first picture", [] {}, 0, 0, kWidth, kHeight},
        {"a small rectangle", [&] { fill(300, 220, 24, 16, 0xFF0000); }, 300, 220, 24, 16},
        {"the rectangle moved",
         [&] {
             fill(300, 220, 24, 16, 0x404040);
             fill(330, 226, 24, 16, 0xFF0000);
         },
         300, 220, 54, 22},
        {"a region filled", [&] { fill(40, 40, 200, 120, 0x00A0FF); }, 40, 40, 200, 120},
        {"odd coordinates", [&] { fill(101, 57, 33, 17, 0xFFFF00); }, 101, 57, 33, 17},
        {"at the screen's edge", [&] { fill(611, 451, 29, 29, 0x00FF80); }, 611, 451, 29, 29},
        {"two rectangles at once",
         [&] {
             fill(10, 400, 20, 20, 0xFF00FF);
             fill(600, 10, 30, 30, 0x0000FF);
         },
         10, 10, 620, 410},
        {"the cursor moved", [&] { scene.movePointer(401, 121); }, 96, 116, 320, 230},
        {"the display shrunk to a quarter",
         [&] { server.addMonitor("quarter", 0, 0, 320, 240, {"screen"}); }, 0, 0, 320, 240, 320,
         240},
        {"a change at the new size", [&] { fill(150, 100, 41, 31, 0xFF8000); }, 150, 100, 41, 31,
         320, 240},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.draw();
        scene.sync();
        const auto expected = scene.expected();
        double whole = 0, there = 0;
        const bool matched = sink->waitForPicture([&](const sdk::PixelBuffer& p) {
            if (p.width != step.screenWidth || p.height != step.screenHeight) return false;
            // The model's top-left corner of the screen's size: the display after a change.
            auto shown = PixelBuffer::make(p.width, p.height);
            for (int y = 0; y < p.height; ++y)
                std::memcpy(shown->data() + static_cast<std::ptrdiff_t>(y) * shown->stride(),
                            expected->data() + static_cast<std::ptrdiff_t>(y) * expected->stride(),
                            static_cast<std::size_t>(p.width) * 4);
            shown = testing::throughI420(*shown);
            whole = testing::psnr(*shown, p.bytes.data(), p.stride);
            there = testing::psnr(*shown, p.bytes.data(), p.stride, step.x, step.y, step.width,
                                  step.height);
            return whole >= 35.0 && there >= 30.0;
        });
        EXPECT_TRUE(matched) << "PSNR " << whole << " dB over the picture, " << there
                             << " dB where the step drew";
    }
    blockingWait(coordinator->stopStream());
    for (const auto& frame : sink->frames()) EXPECT_EQ(frame.meta.byteCount, frame.payload.size());
}

TEST(ScreenStreamKeyFrameTest, AStillScreenGetsKeyFramesAtMostTheIntervalApart) {
    harrowlin::testing::XvfbServer server(640, 480);
    // Notes with each frame what a busy machine held up until then: the capture thread and the X
    // server. The time they waited for a processor between two frames does not count against the
    // interval.
    class DelayNotingSink : public WaitingSink {
      public:
        explicit DelayNotingSink(pid_t server) : server_(server) {}
        void broadcast(const protocol::MediaFrame& frame) override {
            const auto delayed = harrowlin::testing::runQueueWait(::getpid(), "capture") +
                                 harrowlin::testing::runQueueWait(server_);
            {
                std::lock_guard guard(mutex_);
                delays_.push_back(delayed);
            }
            WaitingSink::broadcast(frame);
        }
        std::vector<std::chrono::nanoseconds> delays() {
            std::lock_guard guard(mutex_);
            return delays_;
        }

      private:
        const pid_t server_;
        std::mutex mutex_;
        std::vector<std::chrono::nanoseconds> delays_;
    };
    auto sink = std::make_shared<DelayNotingSink>(server.pid());
    H264Encoder::Settings settings;
    settings.keyFrameIntervalSeconds = 1;
    // The pacing tests check the deadlines exactly; a thread woken up a little late may pass the
    // interval by a little.
    auto coordinator = x11Coordinator(server.displayName(), sink, 1s, settings);
    blockingWait(coordinator->startStream({}));
    const bool enough = sink->waitFor(5, 60s);
    blockingWait(coordinator->stopStream());
    ASSERT_TRUE(enough) << "a still screen stopped getting key frames";
    const auto frames = sink->frames();
    const auto delays = sink->delays();
    ASSERT_EQ(frames.size(), delays.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].meta.isKeyframe) << "frame " << i;
        if (i > 0) {
            const auto gap = std::chrono::milliseconds(frames[i].meta.presentationTimeMillis -
                                                       frames[i - 1].meta.presentationTimeMillis);
            const auto held =
                std::chrono::duration_cast<std::chrono::milliseconds>(delays[i] - delays[i - 1]);
            EXPECT_LE(gap - held, 1250ms) << "frame " << i << ": " << gap.count() << " ms apart, "
                                          << held.count() << " ms of it waiting for a processor";
        }
    }
}

TEST(ScreenStreamKeyFrameTest, AKeyFrameRequestBringsAKeyFrameOnAStillScreen) {
    harrowlin::testing::XvfbServer server(640, 480);
    auto sink = std::make_shared<WaitingSink>();
    auto coordinator = x11Coordinator(server.displayName(), sink, 10s);
    coordinator->requestKeyFrame();  // no stream: nothing happens
    blockingWait(coordinator->startStream({}));
    ASSERT_TRUE(sink->waitFor(1));
    std::this_thread::sleep_for(300ms);
    const std::size_t before = sink->frames().size();
    std::thread([&] { coordinator->requestKeyFrame(); }).join();
    ASSERT_TRUE(sink->waitFor(before + 1, 2s));
    blockingWait(coordinator->stopStream());
    EXPECT_TRUE(sink->frames()[before].meta.isKeyframe);
}

}  // namespace
}  // namespace harrowlin::agent
