#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/screen/pixel_buffer.h"

namespace harrowlin::agent {

// One encoded picture: an H.264 access unit in Annex B form, every NAL unit behind a 4-byte start
// code, and on a key frame the SPS and PPS first.
struct EncodedVideoFrame {
    std::uint64_t frameID = 0;  // the encoder's running output number from 0; never restarts
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool isKeyframe = false;  // an IDR picture
    protocol::Bytes data;
    std::uint64_t presentationTimeMillis = 0;

    bool operator==(const EncodedVideoFrame&) const = default;
};

// Turns BGRA screen images into H.264 for real-time streaming (libx264): no reordering, so each
// picture comes out as soon as it is encoded; High profile at an automatic level; an average bit
// rate with a peak cap; a key frame at least every few seconds. The encoding session is made from
// the first picture's size and made anew whenever the size changes.
//
// The session keeps the last picture in I420: a partial picture converts only its tiles into it,
// and x264 gets the whole picture every time. A picture goes back to its producer as soon as it is
// converted, before it is encoded. The first picture of a session must be whole.
//
// Threads: `encode` hands the picture to the encoder's own output thread and returns, so that
// capturing the next picture overlaps encoding this one; one picture waits there at most, and a
// further `encode` waits for room (the encoder sets the pace, and no picture is dropped). The
// output thread converts, encodes and calls `onEncoded`, frame after frame in submission order.
// `encode` is called by one capture thread at a time; `configure`, `finish` and `setOnEncoded` by
// the owner, never from inside `onEncoded`.
class H264Encoder {
  public:
    struct Settings {
        std::optional<std::int64_t> bitRate;  // bits per second; absent = recommendedBitRate
        std::int64_t fps = 30;
        std::int64_t keyFrameIntervalSeconds = 2;
        double peakBitRateMultiplier = 2.0;  // 1.0 or less = no peak cap

        bool operator==(const Settings&) const = default;
    };

    // A data-rate limit: at most `bytes` bytes in any window of `seconds`.
    struct DataRateLimit {
        std::int64_t bytes = 0;
        double seconds = 0;

        bool operator==(const DataRateLimit&) const = default;
    };

    class EncoderError : public std::runtime_error {
      public:
        enum class Case { sessionCreateFailed, encodeFailed, notPrepared };
        EncoderError(Case kind, std::int32_t status);
        Case kind() const { return kind_; }
        std::int32_t status() const { return status_; }

      private:
        Case kind_;
        std::int32_t status_;
    };

    using OnEncoded = std::function<void(EncodedVideoFrame frame)>;

    H264Encoder();
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Receives every emitted frame; set before pictures flow, cleared after `finish`.
    void setOnEncoded(OnEncoded onEncoded);
    // Applies to the next session; a running session keeps its properties.
    void configure(const Settings& settings);
    // Makes the session for that size now, replacing any; an odd side is rounded down to even
    // (4:2:0 pictures have even sides). Throws EncoderError(sessionCreateFailed).
    void prepare(int width, int height);
    // Submits one picture for encoding, making or remaking the session for its size (an odd last
    // column or row is left out). Throws EncoderError(sessionCreateFailed), and
    // std::invalid_argument for a picture whose tiles do not lie inside it or a whole picture
    // whose tile does not cover it. A picture that fails to encode later yields no frame and no
    // error. A picture marked keyFrame becomes a key frame.
    void encode(std::shared_ptr<const PixelBuffer> picture, std::uint64_t presentationTimeMillis);
    // Makes the next picture taken up for encoding a key frame. Safe from any thread.
    void requestKeyFrame() { keyFrameRequested_ = true; }
    // Waits for every submitted picture, flushes pending frames to `onEncoded` and tears the
    // session down. The frame numbering and the settings stay, so a later `encode` starts a new
    // session and numbering goes on.
    void finish();

    // The average bit rate chosen when none is given: 0.12 bits per pixel per frame, clamped to
    // 1-25 Mbit/s.
    static std::int64_t recommendedBitRate(std::int64_t width, std::int64_t height,
                                           std::int64_t fps);
    // The peak data rate as bytes per one-second window, or nothing when there is no peak cap.
    static std::optional<DataRateLimit> dataRateLimits(std::int64_t averageBitRate,
                                                       double peakMultiplier);

  private:
    class Session;
    struct Submission {
        std::shared_ptr<Session> session;
        std::shared_ptr<const PixelBuffer> picture;
        std::uint64_t presentationTimeMillis = 0;
    };

    std::shared_ptr<Session> makeSession(int width, int height);  // lock_ held
    void run();                                                   // the output thread
    void emit(const Session& session, protocol::Bytes annexB, bool isKeyframe,
              std::uint64_t presentationTimeMillis);

    // Guards session_, frameCounter_, settings_, onEncoded_, waiting_, encoding_ and ending_;
    // never held while a picture is encoded or onEncoded runs.
    std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<Session> session_;
    std::uint64_t frameCounter_ = 0;
    Settings settings_;
    OnEncoded onEncoded_;
    std::optional<Submission> waiting_;  // the picture handed over, not yet taken up
    bool encoding_ = false;              // the output thread is at work on one
    bool ending_ = false;
    std::atomic<bool> keyFrameRequested_ = false;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace harrowlin::agent
