#include "harrowlin/screen/stream_coordinator.h"

#include <boost/asio/post.hpp>

#include "harrowlin/core/process_memory.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/protocol/media_frame.h"

namespace harrowlin::agent {

StreamCoordinator::StreamCoordinator(MakeSource makeSource,
                                     std::vector<std::shared_ptr<MediaSink>> sinks,
                                     H264Encoder::Settings encoderSettings)
    : makeSource_(std::move(makeSource)),
      sinks_(std::move(sinks)),
      encoderSettings_(encoderSettings) {}

StreamCoordinator::~StreamCoordinator() {
    // Runs after any request already queued; queue_'s destructor then waits for it.
    asio::post(queue_.executor(), [this] { stop(); });
}

asio::awaitable<void> StreamCoordinator::startStream(protocol::CaptureFrameRequest request) {
    auto work = [this, request] { start(request); };
    co_await runOn(queue_.executor(), std::move(work));
}

asio::awaitable<void> StreamCoordinator::stopStream() {
    auto work = [this] {
        // The encoder's and the capture's buffers went with the stream, and so did what its
        // frames took on the way. Not on a restart, whose new stream takes memory again at once.
        if (stop()) process_memory::giveBack();
    };
    co_await runOn(queue_.executor(), std::move(work));
}

void StreamCoordinator::start(const protocol::CaptureFrameRequest& request) {
    assertOnStrand(queue_);
    stop();
    auto streamer = std::make_unique<ScreenStreamer>(makeSource_(request));
    ScreenStreamer* started = streamer.get();
    {
        std::lock_guard guard(currentMutex_);
        current_ = std::move(streamer);
    }
    // current_ changes only on this queue, so `started` stays valid through the start.
    started->start(encoderSettings_,
                   [this](EncodedVideoFrame frame) { broadcast(std::move(frame)); });
}

bool StreamCoordinator::stop() {
    assertOnStrand(queue_);
    std::unique_ptr<ScreenStreamer> streamer;
    {
        std::lock_guard guard(currentMutex_);
        streamer = std::move(current_);
    }
    // The stream is stopped before it is let go: its last frames are flushed to the sinks.
    if (streamer) streamer->stop();
    return streamer != nullptr;
}

void StreamCoordinator::requestKeyFrame() {
    std::lock_guard guard(currentMutex_);
    if (current_) current_->requestKeyFrame();
}

void StreamCoordinator::broadcast(EncodedVideoFrame frame) const {
    protocol::MediaFrame record;
    record.meta = {frame.frameID,
                   frame.width,
                   frame.height,
                   protocol::VideoCodec::h264,
                   frame.isKeyframe,
                   static_cast<std::int64_t>(frame.data.size()),
                   frame.presentationTimeMillis};
    record.payload = std::move(frame.data);
    for (const auto& sink : sinks_) sink->broadcast(record);
}

}  // namespace harrowlin::agent
