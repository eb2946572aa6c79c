#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/screen/frame_source.h"
#include "harrowlin/screen/h264_encoder.h"

namespace harrowlin::agent {

// One screen stream: a frame source feeding its own H.264 encoder, between `start` and `stop`.
// Used for one stream only (a new stream gets a new streamer, so frame ids start at 0 again).
//
// Its operations run one at a time on its owner's serial queue (the stream coordinator's); `start`
// blocks that thread while the source sets up. Frames reach the sink on the encoder's output
// thread (the last ones, flushed by `stop`, on the caller's).
class ScreenStreamer {
  public:
    using Sink = H264Encoder::OnEncoded;

    explicit ScreenStreamer(std::unique_ptr<FrameSource> source);
    // Stops a running stream.
    ~ScreenStreamer();
    ScreenStreamer(const ScreenStreamer&) = delete;
    ScreenStreamer& operator=(const ScreenStreamer&) = delete;

    bool isRunning() const { return running_; }

    // Starts capture with those encoder settings and hands every encoded frame to `sink`. Does
    // nothing when already running (the first settings and sink stay). Throws what the source's
    // start throws, and then stays stopped.
    void start(const H264Encoder::Settings& settings, Sink sink);
    // Stops capture and flushes the encoder into the sink; does nothing when not running.
    void stop();
    // Makes the next encoded picture a key frame and asks the source for a picture soon, even
    // when the screen is still. Safe from any thread, also while the stream starts or stops.
    void requestKeyFrame();

  private:
    std::unique_ptr<FrameSource> source_;
    // Shared with the capture handler, so that a source that outlives this object can't reach a
    // destroyed encoder.
    std::shared_ptr<H264Encoder> encoder_;
    AgentLog log_{"streamer"};
    std::atomic<bool> running_ = false;
};

}  // namespace harrowlin::agent
