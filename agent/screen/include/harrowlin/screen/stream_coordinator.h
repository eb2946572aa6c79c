#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "harrowlin/core/async.h"
#include "harrowlin/protocol/screen_messages.h"
#include "harrowlin/screen/frame_source.h"
#include "harrowlin/screen/h264_encoder.h"
#include "harrowlin/screen/media_sink.h"
#include "harrowlin/screen/screen_stream_controller.h"
#include "harrowlin/screen/screen_streamer.h"

namespace harrowlin::agent {

// The agent's screen stream: at most one streamer at a time, built for each start request from the
// frame-source factory, whose frames go out as media frame records to every sink in list order.
//
// Start and stop requests run one at a time, in the order they arrive, on a queue of the
// coordinator's own (which is also the streamers' executor): overlapping requests never leave two
// streams capturing, and the stream that runs is always the current one.
class StreamCoordinator final : public ScreenStreamController {
  public:
    using MakeSource =
        std::function<std::unique_ptr<FrameSource>(const protocol::CaptureFrameRequest&)>;

    StreamCoordinator(MakeSource makeSource, std::vector<std::shared_ptr<MediaSink>> sinks,
                      H264Encoder::Settings encoderSettings);
    // Stops a stream still running.
    ~StreamCoordinator() override;

    // Stops the running stream completely, then starts a new one. Throws what the new source's
    // start throws (the failed streamer stays current, stopped).
    asio::awaitable<void> startStream(protocol::CaptureFrameRequest request) override;
    asio::awaitable<void> stopStream() override;

    // Makes the running stream's next frame a key frame, soon even on a still screen (for a
    // viewer who joins). Does nothing without a stream. Safe from any thread; does not block on
    // start or stop requests.
    void requestKeyFrame();

  private:
    void start(const protocol::CaptureFrameRequest& request);  // on queue_
    bool stop();                                    // on queue_; whether a stream was there to stop
    void broadcast(EncodedVideoFrame frame) const;  // on the encoder's output thread

    const MakeSource makeSource_;
    const std::vector<std::shared_ptr<MediaSink>> sinks_;
    const H264Encoder::Settings encoderSettings_;
    // Replaced only on queue_, under currentMutex_, which requestKeyFrame takes to reach it.
    std::mutex currentMutex_;
    std::unique_ptr<ScreenStreamer> current_;
    SerialQueue queue_;  // last, so that it is joined before the rest goes
};

}  // namespace harrowlin::agent
