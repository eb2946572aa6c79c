/*
 * Tests StreamCoordinator through a Fixture whose source factory records each capture request and
 * builds a FakeFrameSource, and whose RecordingSink objects append every broadcast frame to one
 * shared, mutex-guarded Broadcasts list. The factory names and sizes each fake source by the
 * request's width cap, so capture events such as "start 64" and the frame widths show which stream
 * did what. Each test drives the coordinator with blockingWait or co_spawn and captures stdout,
 * reduced by messages() to the streamer's INFO messages. It then compares those messages, the
 * FakeCaptureLog events and the recorded frames with what is expected. The last test calls
 * ScreenStreamer directly.
 */
#include "harrowlin/screen/stream_coordinator.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_frame_source.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/screen/screen_streamer.h"
#include "harrowlin/sdk/annex_b_parser.h"

namespace harrowlin::agent {
namespace {

using testing::FakeCaptureLog;
using testing::FakeFrameSource;

// Records what every sink received, in one sequence shared by all sinks of a test.
struct Broadcasts {
    // Serialises appends, since several sinks, possibly on other threads, write into the same
    // list.
    std::mutex mutex;
    // One list for all sinks keeps the order across sinks, so a test can check that each frame
    // reaches sink 0 and then sink 1.
    std::vector<std::pair<int, protocol::MediaFrame>> received;  // sink index, frame
};

class RecordingSink : public MediaSink {
  public:
    RecordingSink(std::shared_ptr<Broadcasts> into, int index)
        : into_(std::move(into)), index_(index) {}
    // Stores a copy of the frame tagged with this sink's index, under the shared lock.
    void broadcast(const protocol::MediaFrame& frame) override {
        std::lock_guard guard(into_->mutex);
        into_->received.emplace_back(index_, frame);
    }

  private:
    std::shared_ptr<Broadcasts> into_;
    int index_;
};

// The "INFO" lines' messages of captured console output, in order.
std::vector<std::string> messages(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    // regex_match must cover the whole line, so lines of other levels or components are dropped;
    // group 1 is the message text after "streamer: ".
    static const std::regex line(R"(\d\d:\d\d:\d\d \[INFO\] streamer: (.*))");
    std::smatch match;
    for (std::string text; std::getline(in, text);) {
        if (std::regex_match(text, match, line)) lines.push_back(match[1]);
    }
    return lines;
}

// The fixture's factory reads maxWidth from this request to name and size the fake source.
protocol::CaptureFrameRequest startRequest(std::int64_t maxWidth) {
    protocol::CaptureFrameRequest request;
    request.mode = protocol::CaptureMode::startStream;
    request.maxWidth = maxWidth;
    return request;
}

// nextFails and frames are read each time the factory runs, so changing them between two starts
// affects only the next source.
struct Fixture {
    std::shared_ptr<FakeCaptureLog> capture = std::make_shared<FakeCaptureLog>();
    std::shared_ptr<Broadcasts> broadcasts = std::make_shared<Broadcasts>();
    std::vector<protocol::CaptureFrameRequest> requests;
    bool nextFails = false;
    int frames = 3;

    // Builds sinkCount sinks with indices 0 to sinkCount-1; the factory lambda captures this, so
    // the Fixture must outlive the coordinator.
    std::unique_ptr<StreamCoordinator> coordinator(int sinkCount,
                                                   H264Encoder::Settings settings = {}) {
        std::vector<std::shared_ptr<MediaSink>> sinks;
        for (int i = 0; i < sinkCount; ++i)
            sinks.push_back(std::make_shared<RecordingSink>(broadcasts, i));
        return std::make_unique<StreamCoordinator>(
            [this](const protocol::CaptureFrameRequest& request) {
                requests.push_back(request);
                // The cap names the stream and sets its width, so each stream is told apart.
                const int width = static_cast<int>(request.maxWidth.value_or(64));
                return std::make_unique<FakeFrameSource>(capture, std::to_string(width), width, 48,
                                                         frames, nextFails);
            },
            std::move(sinks), settings);
    }
};

// A second startStream must stop the running stream before starting the new one, and the new
// stream's frame IDs start again from 0.
TEST(StreamCoordinatorTest, RestartStopsTheOldStreamFirstAndNumbersFromZero) {
    Fixture f;
    auto coordinator = f.coordinator(1);
    ::testing::internal::CaptureStdout();
    blockingWait(coordinator->startStream(startRequest(64)));
    blockingWait(coordinator->startStream(startRequest(96)));
    blockingWait(coordinator->stopStream());
    const std::string output = ::testing::internal::GetCapturedStdout();

    // Default settings leave the bit rate unset, which the log shows as "bitRate=auto".
    EXPECT_EQ(messages(output), (std::vector<std::string>{
                                    "screen streamer started (adaptive resolution, bitRate=auto)",
                                    "screen streamer stopped",
                                    "screen streamer started (adaptive resolution, bitRate=auto)",
                                    "screen streamer stopped",
                                }));
    EXPECT_EQ(f.capture->events,
              (std::vector<std::string>{"start 64", "stop 64", "start 96", "stop 96"}));
    ASSERT_EQ(f.requests.size(), 2u);
    EXPECT_EQ(f.requests[1].maxWidth, 96);

    // With three frames per source, the first stream gives widths 64 with IDs 0-2, then the second
    // gives 96 with IDs 0-2.
    std::vector<std::pair<std::int64_t, std::uint64_t>> widthAndId;
    for (const auto& [sink, frame] : f.broadcasts->received)
        widthAndId.emplace_back(frame.meta.width, frame.meta.frameID);
    EXPECT_EQ(widthAndId, (std::vector<std::pair<std::int64_t, std::uint64_t>>{
                              {64, 0}, {64, 1}, {64, 2}, {96, 0}, {96, 1}, {96, 2}}));
    // Record 3 is the new stream's first frame, which must be a key frame.
    EXPECT_TRUE(f.broadcasts->received[3].second.meta.isKeyframe);
}

TEST(StreamCoordinatorTest, EveryFrameReachesEverySinkInOrderAsOneRecord) {
    Fixture f;
    f.frames = 4;
    // The first setting appears in the log as the bit rate, here "bitRate=5000000bps".
    auto coordinator = f.coordinator(2, {5'000'000, 30, 2, 2.0});
    ::testing::internal::CaptureStdout();
    blockingWait(coordinator->startStream(startRequest(80)));
    blockingWait(coordinator->stopStream());
    EXPECT_EQ(messages(::testing::internal::GetCapturedStdout())[0],
              "screen streamer started (adaptive resolution, bitRate=5000000bps)");

    const auto& received = f.broadcasts->received;
    // Four frames sent to two sinks give 8 records.
    ASSERT_EQ(received.size(), 8u);
    // Record i is frame i/2 at sink i%2; for example, i=5 is frame 2 at sink 1, timed 33*2 = 66
    // ms.
    for (std::size_t i = 0; i < received.size(); ++i) {
        const auto& [sink, frame] = received[i];
        EXPECT_EQ(sink, static_cast<int>(i % 2));
        EXPECT_EQ(frame.meta.frameID, i / 2);
        EXPECT_EQ(frame.meta.width, 80);
        EXPECT_EQ(frame.meta.height, 48);
        EXPECT_EQ(frame.meta.codec, protocol::VideoCodec::h264);
        EXPECT_EQ(frame.meta.isKeyframe, i < 2);
        EXPECT_EQ(frame.meta.presentationTimeMillis, 33 * (i / 2));
        EXPECT_EQ(frame.meta.byteCount, static_cast<std::int64_t>(frame.payload.size()));
        // The payload must parse as Annex B with at least one NAL unit.
        EXPECT_FALSE(sdk::AnnexBParser::nalUnits(frame.payload).empty());
        if (i % 2 == 1) {
            // Both sinks receive equal frames, so each frame is encoded once and broadcast.
            EXPECT_EQ(frame, received[i - 1].second);
        }
    }
}

// When the new source fails, the old stream is still stopped first, the error reaches the caller,
// and no capture is left running.
TEST(StreamCoordinatorTest, FailingSourceLeavesNothingCapturing) {
    Fixture f;
    auto coordinator = f.coordinator(1);
    blockingWait(coordinator->startStream(startRequest(64)));
    f.nextFails = true;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(blockingWait(coordinator->startStream(startRequest(96))), std::runtime_error);
    const std::string failed = ::testing::internal::GetCapturedStdout();
    // Only "stopped" is logged; the failing source logs no start, and the capture log has no
    // "start 96".
    EXPECT_EQ(messages(failed), std::vector<std::string>{"screen streamer stopped"});
    EXPECT_EQ(f.capture->capturing, 0);

    ::testing::internal::CaptureStdout();
    // Once the failed start has left nothing running, both stops must log nothing and change no
    // events.
    blockingWait(coordinator->stopStream());
    blockingWait(coordinator->stopStream());  // nothing running: no effect
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(f.capture->events, (std::vector<std::string>{"start 64", "stop 64"}));
}

// Every third request a stop, the others starts of streams of different widths.
asio::awaitable<void> request(StreamCoordinator* coordinator, int i) {
    // i = 2, 5, 8, … stop; the other values start a stream of width 64 + 2i, for example i = 4
    // gives 72.
    if (i % 3 == 2) {
        co_await coordinator->stopStream();
    } else {
        co_await coordinator->startStream(startRequest(64 + 2 * i));
    }
}

// 24 requests from 4 threads overlap; at most one capture may be active at any moment, and each
// start must follow a stop.
TEST(StreamCoordinatorTest, OverlappingRequestsNeverRunTwoStreams) {
    Fixture f;
    // One frame per source keeps each stream short so that requests overlap as much as possible.
    f.frames = 1;
    auto coordinator = f.coordinator(1);
    asio::thread_pool callers(4);
    std::vector<std::future<void>> done;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 24; ++i) {
        done.push_back(asio::co_spawn(callers, request(coordinator.get(), i), asio::use_future));
    }
    for (auto& d : done) d.get();
    // Ends whatever stream the last request left running, so the capturing count can return to 0.
    blockingWait(coordinator->stopStream());
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(f.capture->mostCapturing, 1);
    EXPECT_EQ(f.capture->capturing, 0);
    // Starts and stops alternate: each stream stopped before the next began.
    for (std::size_t i = 0; i < f.capture->events.size(); ++i) {
        // rfind(prefix, 0) == 0 tests whether the event starts with the prefix: starts come at
        // even positions and stops at odd ones.
        EXPECT_EQ(f.capture->events[i].rfind(i % 2 == 0 ? "start" : "stop", 0), 0u)
            << f.capture->events[i];
    }
    callers.join();
}

// Destroying the coordinator with a stream running must stop the capture without an explicit
// stopStream.
TEST(StreamCoordinatorTest, DestroyingTheCoordinatorStopsItsStream) {
    Fixture f;
    ::testing::internal::CaptureStdout();
    {
        auto coordinator = f.coordinator(1);
        blockingWait(coordinator->startStream(startRequest(64)));
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.capture->events, (std::vector<std::string>{"start 64", "stop 64"}));
}

// A start while already running is ignored: the log and the frames show only the first settings
// and handler, and a second stop is silent.
TEST(ScreenStreamerTest, SecondStartKeepsTheFirstSettingsAndSink) {
    auto capture = std::make_shared<FakeCaptureLog>();
    ScreenStreamer streamer(std::make_unique<FakeFrameSource>(capture, "s", 64, 48, 2));
    std::vector<std::uint64_t> first, second;
    ::testing::internal::CaptureStdout();
    streamer.start({std::nullopt, 30, 2, 2.0},
                   [&](EncodedVideoFrame frame) { first.push_back(frame.frameID); });
    streamer.start({1'000'000, 30, 2, 2.0},
                   [&](EncodedVideoFrame frame) { second.push_back(frame.frameID); });
    EXPECT_TRUE(streamer.isRunning());
    streamer.stop();
    EXPECT_FALSE(streamer.isRunning());
    streamer.stop();
    EXPECT_EQ(
        messages(::testing::internal::GetCapturedStdout()),
        (std::vector<std::string>{"screen streamer started (adaptive resolution, bitRate=auto)",
                                  "screen streamer stopped"}));
    EXPECT_EQ(first, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(capture->events, (std::vector<std::string>{"start s", "stop s"}));
}

}  // namespace
}  // namespace harrowlin::agent
