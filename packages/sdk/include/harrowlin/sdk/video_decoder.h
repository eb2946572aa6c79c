#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/sdk/pixel_buffer.h"

namespace harrowlin::sdk {

// Decodes the agent's screen stream: one H.264 access unit in Annex B form per call (a media frame
// record's payload), delivering each picture as BGRA with the caller's frame number. The decoder
// (libavcodec) is made from the stream's SPS and PPS and made anew whenever a key frame brings
// different ones; it holds no frame back, so a picture is delivered before `decode` returns. A
// stream whose pictures exceed 64 Mpx (about 8192 x 8192) fails with decodeFailed instead of
// being decoded.
//
// `decode` and `finish` are called from one thread at a time; `onDecoded` runs on that thread and
// must not call back into `decode`.
class VideoDecoder {
  public:
    class DecoderError : public std::runtime_error {
      public:
        enum class Case {
            formatDescriptionFailed,
            sessionCreateFailed,
            sampleBufferFailed,
            decodeFailed,
            missingParameterSets,
        };
        explicit DecoderError(Case kind, std::int32_t status = 0);
        Case kind() const { return kind_; }
        std::int32_t status() const { return status_; }

      private:
        Case kind_;
        std::int32_t status_;
    };

    using OnDecoded =
        std::function<void(std::shared_ptr<const PixelBuffer> picture, std::uint64_t frameID)>;

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    void setOnDecoded(OnDecoded onDecoded);
    // Decodes one access unit. Throws DecoderError; `missingParameterSets` for pictures that arrive
    // before the first SPS and PPS (drop them and wait for a key frame).
    void decode(std::span<const std::uint8_t> data, std::uint64_t frameID);
    // Delivers what the decoder still holds, then drops it and the parameter sets; the next key
    // frame starts a new one.
    void finish();

  private:
    class Session;

    void rebuild(const protocol::Bytes& sps, const protocol::Bytes& pps);
    void deliver(Session& session, std::uint64_t frameID);

    std::mutex lock_;  // guards session_, sps_, pps_, onDecoded_
    std::shared_ptr<Session> session_;
    std::optional<protocol::Bytes> sps_;
    std::optional<protocol::Bytes> pps_;
    OnDecoded onDecoded_;
};

}  // namespace harrowlin::sdk
