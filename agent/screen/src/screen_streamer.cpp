/*
 * Connects a frame source to an H.264 encoder and hands finished frames to a sink. Start
 * configures the encoder, then starts the source with a callback that passes each picture to the
 * encoder. Stop halts the source, flushes the encoder and then detaches the sink. running_ makes a
 * repeated start or stop do nothing.
 */
#include "harrowlin/screen/screen_streamer.h"

#include <exception>
#include <string>

namespace harrowlin::agent {

ScreenStreamer::ScreenStreamer(std::unique_ptr<FrameSource> source)
    : source_(std::move(source)), encoder_(std::make_shared<H264Encoder>()) {}

ScreenStreamer::~ScreenStreamer() {
    stop();
}

void ScreenStreamer::start(const H264Encoder::Settings& settings, Sink sink) {
    // A second start while running keeps the first settings and sink.
    if (running_) return;
    encoder_->configure(settings);
    encoder_->setOnEncoded(std::move(sink));
    source_->start(
        [encoder = encoder_](std::shared_ptr<const PixelBuffer> picture, std::uint64_t millis) {
            try {
                encoder->encode(std::move(picture), millis);
            } catch (const std::exception&) {
                // A picture that fails to encode is dropped; the next one tries again.
            }
        });
    running_ = true;
    const std::string bitRate =
        settings.bitRate ? std::to_string(*settings.bitRate) + "bps" : "auto";
    log_.info("screen streamer started (adaptive resolution, bitRate=" + bitRate + ")");
}

void ScreenStreamer::stop() {
    if (!running_) return;
    // The source stops first, so no picture reaches the encoder while it is being flushed.
    source_->stop();
    encoder_->finish();  // frames still inside the encoder go to the sink now
    encoder_->setOnEncoded(nullptr);
    running_ = false;
    log_.info("screen streamer stopped");
}

void ScreenStreamer::requestKeyFrame() {
    encoder_->requestKeyFrame();
    source_->requestKeyFrame();
}

}  // namespace harrowlin::agent
