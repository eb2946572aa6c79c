// The whole screen stream under Xvfb: an X11 capture of a known picture, through the stream
// coordinator and the encoder into media frame records, decoded by the SDK's decoder and compared
// with what was captured.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/screen/stream_coordinator.h"
#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/sdk/video_decoder.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "test_pictures.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;

// Keeps every picture its source delivers, by presentation time, before passing it on.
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
                (*pictures_)[millis] = picture;
            }
            handler(std::move(picture), millis);
        });
    }
    void stop() override { inner_->stop(); }

  private:
    std::unique_ptr<FrameSource> inner_;
    std::shared_ptr<Pictures> pictures_;
    std::shared_ptr<std::mutex> mutex_;
};

class WaitingSink : public MediaSink {
  public:
    void broadcast(const protocol::MediaFrame& frame) override {
        std::lock_guard guard(mutex_);
        frames_.push_back(frame);
        arrived_.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    std::vector<protocol::MediaFrame> frames() {
        std::lock_guard guard(mutex_);
        return frames_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<protocol::MediaFrame> frames_;
};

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

}  // namespace
}  // namespace harrowlin::agent
