#include "harrowlin/sdk/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <libyuv/convert_argb.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harrowlin/protocol/error_case.h"
#include "harrowlin/sdk/annex_b_parser.h"

namespace harrowlin::sdk {
namespace {

// The largest picture taken from a stream: 64 Mpx (about 8192 x 8192, as the decoder counts it
// with its padding), more than two 8K screens side by side. A stream that announces more is
// refused before anything of its size is allocated: a picture is held in YUV by the decoder and
// again in BGRA, which at the codec's own limit of 16384 x 16384 would take some 1.5 GB.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 26;

// A packet's size is an int, its padding included.
constexpr std::size_t kMaxPacketBytes = INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE;

const char* caseName(VideoDecoder::DecoderError::Case kind) {
    using Case = VideoDecoder::DecoderError::Case;
    switch (kind) {
        case Case::formatDescriptionFailed:
            return "formatDescriptionFailed";
        case Case::sessionCreateFailed:
            return "sessionCreateFailed";
        case Case::sampleBufferFailed:
            return "sampleBufferFailed";
        case Case::decodeFailed:
            return "decodeFailed";
        case Case::missingParameterSets:
            return "missingParameterSets";
    }
    return "?";
}

std::string errorText(VideoDecoder::DecoderError::Case kind, std::int32_t status) {
    if (kind == VideoDecoder::DecoderError::Case::missingParameterSets) return caseName(kind);
    return protocol::error_case::withStatus(caseName(kind), status);
}

// The avcC decoder configuration record of one SPS and one PPS with 4-byte NAL lengths: what the
// decoder needs to read length-prefixed access units.
protocol::Bytes decoderConfiguration(const protocol::Bytes& sps, const protocol::Bytes& pps) {
    if (sps.size() < 4 || sps.size() > 0xFFFF || pps.size() > 0xFFFF) {
        throw VideoDecoder::DecoderError(VideoDecoder::DecoderError::Case::formatDescriptionFailed,
                                         AVERROR_INVALIDDATA);
    }
    protocol::Bytes record = {1,   sps[1], sps[2], sps[3], 0xFF /* length size 4 */,
                              0xE1 /* one SPS */};
    record.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);  // one PPS
    record.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

}  // namespace

VideoDecoder::DecoderError::DecoderError(Case kind, std::int32_t status)
    : std::runtime_error(errorText(kind, status)), kind_(kind), status_(status) {}

// One libavcodec H.264 decoder for one pair of parameter sets.
class VideoDecoder::Session {
  public:
    explicit Session(const protocol::Bytes& configuration) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec == nullptr)
            throw DecoderError(DecoderError::Case::sessionCreateFailed, AVERROR_DECODER_NOT_FOUND);
        context_ = avcodec_alloc_context3(codec);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr) {
            release();
            throw DecoderError(DecoderError::Case::sessionCreateFailed, AVERROR(ENOMEM));
        }
        context_->extradata = static_cast<std::uint8_t*>(
            av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context_->extradata == nullptr) {
            release();
            throw DecoderError(DecoderError::Case::sessionCreateFailed, AVERROR(ENOMEM));
        }
        std::memcpy(context_->extradata, configuration.data(), configuration.size());
        context_->extradata_size = static_cast<int>(configuration.size());
        // Frame threads hold frames back (one per thread); slice threads and low delay hand each
        // picture out from the call that decodes it.
        context_->thread_type = FF_THREAD_SLICE;
        context_->thread_count = 0;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->max_pixels = kMaxPixels;
        const int status = avcodec_open2(context_, codec, nullptr);
        if (status < 0) {
            release();
            throw DecoderError(DecoderError::Case::sessionCreateFailed, status);
        }
    }

    ~Session() { release(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Submits one access unit in length-prefixed form; its pictures are then collected by `next`.
    // avcc.size() is at most kMaxPacketBytes.
    void send(const protocol::Bytes& avcc, std::uint64_t frameID) {
        av_packet_unref(packet_);
        int status = av_new_packet(packet_, static_cast<int>(avcc.size()));
        if (status < 0) throw DecoderError(DecoderError::Case::sampleBufferFailed, status);
        std::memcpy(packet_->data, avcc.data(), avcc.size());
        // The frame number rides as the packet's time stamp and comes back on its picture.
        packet_->pts = static_cast<std::int64_t>(frameID);
        status = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (status < 0) throw DecoderError(DecoderError::Case::decodeFailed, status);
    }

    // Asks for everything still held, as the last thing before the session goes.
    void drain() { avcodec_send_packet(context_, nullptr); }

    // The next decoded picture in BGRA with its frame number, or nothing when none is ready.
    // Pictures that fail to decode, or in a layout other than 4:2:0, are skipped.
    std::optional<std::pair<std::shared_ptr<const PixelBuffer>, std::uint64_t>> next(
        std::uint64_t fallbackID) {
        while (avcodec_receive_frame(context_, frame_) == 0) {
            auto picture = toBGRA(*frame_);
            const std::uint64_t id = frame_->pts != AV_NOPTS_VALUE
                                         ? static_cast<std::uint64_t>(frame_->pts)
                                         : fallbackID;
            av_frame_unref(frame_);
            if (picture) return std::pair{std::move(picture), id};
        }
        return std::nullopt;
    }

  private:
    static std::shared_ptr<const PixelBuffer> toBGRA(const AVFrame& frame) {
        using Convert = int (*)(const std::uint8_t*, int, const std::uint8_t*, int,
                                const std::uint8_t*, int, std::uint8_t*, int, int, int);
        Convert convert = nullptr;
        if (frame.format == AV_PIX_FMT_YUVJ420P ||
            (frame.format == AV_PIX_FMT_YUV420P && frame.color_range == AVCOL_RANGE_JPEG)) {
            convert = libyuv::J420ToARGB;
        } else if (frame.format == AV_PIX_FMT_YUV420P) {
            convert = frame.colorspace == AVCOL_SPC_BT709 ? libyuv::H420ToARGB : libyuv::I420ToARGB;
        } else {
            return nullptr;  // the agent sends 4:2:0 only
        }
        auto picture = std::make_shared<PixelBuffer>();
        picture->width = frame.width;
        picture->height = frame.height;
        picture->stride = frame.width * 4;
        picture->bytes.resize(static_cast<std::size_t>(picture->stride) *
                              static_cast<std::size_t>(frame.height));
        convert(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                frame.linesize[2], picture->bytes.data(), picture->stride, frame.width,
                frame.height);
        return picture;
    }

    void release() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

VideoDecoder::VideoDecoder() = default;
VideoDecoder::~VideoDecoder() = default;

void VideoDecoder::setOnDecoded(OnDecoded onDecoded) {
    std::lock_guard guard(lock_);
    onDecoded_ = std::move(onDecoded);
}

void VideoDecoder::decode(std::span<const std::uint8_t> data, std::uint64_t frameID) {
    std::optional<protocol::Bytes> sps;
    std::optional<protocol::Bytes> pps;
    std::vector<protocol::Bytes> pictureUnits;
    for (auto& unit : AnnexBParser::nalUnits(data)) {
        const auto type = AnnexBParser::type(unit);
        if (type == AnnexBParser::NALType::sps) {
            sps = std::move(unit);
        } else if (type == AnnexBParser::NALType::pps) {
            pps = std::move(unit);
        } else {
            pictureUnits.push_back(std::move(unit));
        }
    }
    if (sps && pps && (sps_ != *sps || pps_ != *pps)) rebuild(*sps, *pps);
    if (pictureUnits.empty()) return;

    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(lock_);
        session = session_;
    }
    if (!session) throw DecoderError(DecoderError::Case::missingParameterSets);
    std::size_t packetBytes = 0;
    for (const auto& unit : pictureUnits) {
        packetBytes += 4 + unit.size();
        if (packetBytes > kMaxPacketBytes)
            throw DecoderError(DecoderError::Case::sampleBufferFailed, AVERROR(EINVAL));
    }
    session->send(AnnexBParser::toAVCC(pictureUnits), frameID);
    deliver(*session, frameID);
}

void VideoDecoder::finish() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(lock_);
        session = std::move(session_);
        session_.reset();
        sps_.reset();
        pps_.reset();
    }
    if (!session) return;
    session->drain();
    deliver(*session, 0);
}

void VideoDecoder::rebuild(const protocol::Bytes& sps, const protocol::Bytes& pps) {
    if (sps.empty() || pps.empty()) throw DecoderError(DecoderError::Case::missingParameterSets);
    auto session = std::make_shared<Session>(decoderConfiguration(sps, pps));
    std::lock_guard guard(lock_);
    session_ = std::move(session);
    sps_ = sps;
    pps_ = pps;
}

void VideoDecoder::deliver(Session& session, std::uint64_t frameID) {
    while (auto picture = session.next(frameID)) {
        OnDecoded onDecoded;
        {
            std::lock_guard guard(lock_);
            onDecoded = onDecoded_;
        }
        if (onDecoded) onDecoded(std::move(picture->first), picture->second);
    }
}

}  // namespace harrowlin::sdk
