#include "harrowlin/screen/h264_encoder.h"

// clang-format off
// x264.h uses the fixed-width integer types without including their header.
#include <cstdint>
#include <x264.h>
// clang-format on

#include <libyuv/convert.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/error_case.h"
#include "huge_page_advice.h"

namespace harrowlin::agent {
namespace {

// Preset and threading, measured at 1920x1080 on a moving desktop scene (bench/stream_bench):
// ultrafast with CABAC and the 8x8 transform switched back on (without them x264 writes
// Constrained Baseline whatever profile is asked for) took 4.5-5.5 ms a frame, superfast and
// veryfast 7-8 ms, for the same picture quality (about 43 dB) at the recommended bit rate.
// Slice threads, not frame threads: frame threads hold one frame back per thread, slices hand
// each frame out of the call that encodes it. Four slice threads gave the lowest time per frame
// (one thread about 7 ms, eight slower again on this 8-core machine) for about 25% more CPU than
// one, and 3840x2160 needs them to stay near 30 frames a second.
constexpr const char* kPreset = "ultrafast";
constexpr int kSliceThreads = 4;

// The finest quantiser the rate control may choose. Measured on a still 1080p desktop with one
// line of text changing ten times a second (bench/stream_bench --light): without a floor the
// unchanged screen was re-encoded at ever finer quantisers until the whole average rate was
// spent (2.1 Mbit/s, about 25 KB a frame for a 1200x16 line); at 20 the still part ends within
// 0.5 dB of that (41.4 against 41.8 dB) at 1.7 Mbit/s and less CPU; 26 saved a little more CPU
// but ended 3 dB lower.
constexpr int kMinQuantiser = 20;

constexpr int kNalSei = 6;

// A picture's presentation time rides through x264 in its opaque pointer.
static_assert(sizeof(void*) >= sizeof(std::uint64_t));

const char* caseName(H264Encoder::EncoderError::Case kind) {
    switch (kind) {
        case H264Encoder::EncoderError::Case::sessionCreateFailed:
            return "sessionCreateFailed";
        case H264Encoder::EncoderError::Case::encodeFailed:
            return "encodeFailed";
        case H264Encoder::EncoderError::Case::notPrepared:
            return "notPrepared";
    }
    return "?";
}

std::string errorText(H264Encoder::EncoderError::Case kind, std::int32_t status) {
    if (kind == H264Encoder::EncoderError::Case::notPrepared) return caseName(kind);
    return protocol::error_case::withStatus(caseName(kind), status);
}

// Tiles inside the picture, on even coordinates when partial (whole 4:2:0 chroma samples), and
// one tile over all of a whole picture.
bool wellFormed(const PixelBuffer* picture) {
    if (picture == nullptr || picture->width <= 0 || picture->height <= 0) return false;
    for (const PixelBuffer::Tile& t : picture->tiles) {
        if (t.data == nullptr || t.x < 0 || t.y < 0 || t.width <= 0 || t.height <= 0 ||
            t.width > picture->width - t.x || t.height > picture->height - t.y ||
            t.stride < t.width * 4)
            return false;
        if (picture->partial && (t.x % 2 != 0 || t.y % 2 != 0)) return false;
    }
    if (picture->partial) return true;
    return picture->tiles.size() == 1 && picture->tiles[0].x == 0 && picture->tiles[0].y == 0 &&
           picture->tiles[0].width == picture->width && picture->tiles[0].height == picture->height;
}

int clampToInt(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, 1, std::numeric_limits<int>::max()));
}

}  // namespace

H264Encoder::EncoderError::EncoderError(Case kind, std::int32_t status)
    : std::runtime_error(errorText(kind, status)), kind_(kind), status_(status) {}

// One x264 encoder for one picture size. Its mutex keeps submissions (and the flush) one at a time
// and frames leaving in the order they were made.
class H264Encoder::Session {
  public:
    struct Output {
        protocol::Bytes annexB;
        bool isKeyframe = false;
        std::uint64_t presentationTimeMillis = 0;
    };

    Session(int width, int height, const Settings& settings) : width_(width), height_(height) {
        x264_param_t param;
        if (x264_param_default_preset(&param, kPreset, "zerolatency") < 0) {
            throw EncoderError(EncoderError::Case::sessionCreateFailed, -1);
        }
        // Clamped to what x264 takes, which also keeps the products below from overflowing.
        constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
        const std::int64_t fps = std::clamp<std::int64_t>(settings.fps, 1, kIntMax);
        param.i_width = width;
        param.i_height = height;
        param.i_csp = X264_CSP_I420;
        param.vui.i_colmatrix = 6;  // BT.601, what libyuv's BGRA conversion produces
        param.vui.b_fullrange = 0;
        param.i_log_level = X264_LOG_NONE;

        param.i_threads = kSliceThreads;
        param.b_sliced_threads = 1;
        param.i_bframe = 0;
        param.b_cabac = 1;
        param.analyse.b_transform_8x8 = 1;
        param.i_level_idc = -1;  // automatic

        param.i_fps_num = static_cast<std::uint32_t>(fps);
        param.i_fps_den = 1;
        param.i_timebase_num = 1;
        param.i_timebase_den = 1000;
        param.b_vfr_input = 0;

        const std::int64_t average =
            settings.bitRate ? *settings.bitRate : recommendedBitRate(width, height, fps);
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = clampToInt(std::llround(static_cast<double>(average) / 1000.0));
        if (auto limit = dataRateLimits(average, settings.peakBitRateMultiplier)) {
            // At most limit.bytes in any window of limit.seconds: a VBV whose buffer holds one
            // window.
            const double bits = static_cast<double>(limit->bytes) * 8.0;
            param.rc.i_vbv_max_bitrate = clampToInt(std::llround(bits / limit->seconds / 1000.0));
            param.rc.i_vbv_buffer_size = clampToInt(std::llround(bits / 1000.0));
        }

        const std::int64_t keySeconds = std::min(settings.keyFrameIntervalSeconds, kIntMax);
        param.i_keyint_max = clampToInt(fps * std::max<std::int64_t>(keySeconds, 1));
        keyFrameIntervalMillis_ =
            keySeconds > 0 ? static_cast<std::uint64_t>(keySeconds) * 1000 : 0;

        // Unchanged macroblocks, told to x264 picture by picture, are skipped without analysis as
        // long as x264 would not code them better now than it did before.
        param.analyse.b_mb_info = 1;
        // The average rate is a budget, not a quota: on a nearly still screen the rate control
        // would otherwise lower the quantiser frame after frame and re-encode what did not
        // change, for no visible gain and much CPU.
        param.rc.i_qp_min = kMinQuantiser;

        param.b_repeat_headers = 1;  // SPS and PPS in front of every key frame
        param.b_annexb = 0;          // length-prefixed; `submit` writes the start codes

        if (x264_param_apply_profile(&param, "high") < 0) {
            throw EncoderError(EncoderError::Case::sessionCreateFailed, -1);
        }
        encoder_ = x264_encoder_open(&param);
        if (encoder_ == nullptr) throw EncoderError(EncoderError::Case::sessionCreateFailed, -1);
        huge_page_advice::withdrawAll();
        mbColumns_ = (width + 15) / 16;
        mbInfo_.assign(static_cast<std::size_t>(mbColumns_) * ((height + 15) / 16), 0);
        if (x264_picture_alloc(&picture_, X264_CSP_I420, width, height) < 0) {
            x264_encoder_close(encoder_);
            throw EncoderError(EncoderError::Case::sessionCreateFailed, -1);
        }
        // Black, so that a producer that breaks the whole-first rule shows no stale memory.
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? height : (height + 1) / 2;
            std::memset(picture_.img.plane[plane], plane == 0 ? 16 : 128,
                        static_cast<std::size_t>(picture_.img.i_stride[plane]) *
                            static_cast<std::size_t>(rows));
        }
    }

    ~Session() {
        x264_picture_clean(&picture_);
        x264_encoder_close(encoder_);
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    std::mutex& mutex() { return mutex_; }

    // mutex() held. Brings the kept picture up to date with this one: its tiles, converted to
    // I420 straight from wherever they lie.
    void convert(const PixelBuffer& source) {
        markUnchanged(source);
        const x264_image_t& img = picture_.img;
        for (const PixelBuffer::Tile& tile : source.tiles) {
            // Tiles lie at even coordinates (checked by encode); an odd last column or row of
            // the picture is left out.
            const int width = std::min(tile.width, width_ - tile.x);
            const int height = std::min(tile.height, height_ - tile.y);
            if (width <= 0 || height <= 0) continue;
            const int x = tile.x, y = tile.y;
            libyuv::ARGBToI420(
                tile.data, tile.stride,
                img.plane[0] + static_cast<std::ptrdiff_t>(y) * img.i_stride[0] + x,
                img.i_stride[0],
                img.plane[1] + static_cast<std::ptrdiff_t>(y / 2) * img.i_stride[1] + x / 2,
                img.i_stride[1],
                img.plane[2] + static_cast<std::ptrdiff_t>(y / 2) * img.i_stride[2] + x / 2,
                img.i_stride[2], width, height);
        }
    }

    // mutex() held. Encodes the kept picture; the frame made from it, if the encoder made one.
    std::optional<Output> encode(std::uint64_t presentationTimeMillis, bool keyFrame) {
        // Frame counting alone gives a static screen, which sends few frames, almost no key frames:
        // the interval in time keeps them coming for a viewer who joins late.
        const bool keyDue = keyFrameIntervalMillis_ > 0 && lastKeyMillis_ &&
                            presentationTimeMillis >= *lastKeyMillis_ &&
                            presentationTimeMillis - *lastKeyMillis_ >= keyFrameIntervalMillis_;
        picture_.i_type = keyFrame || keyDue ? X264_TYPE_IDR : X264_TYPE_AUTO;
        picture_.i_pts = inputCount_++;
        picture_.opaque =
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(presentationTimeMillis));
        // A picture that fails leaves x264's reference behind the kept picture: until the next
        // one is encoded, nothing counts as unchanged.
        referenceCurrent_ = false;
        auto output = submit(&picture_);
        referenceCurrent_ = true;
        return output;
    }

    // mutex() held. The next frame still inside the encoder, if any.
    std::optional<Output> flushOne() {
        if (x264_encoder_delayed_frames(encoder_) <= 0) return std::nullopt;
        return submit(nullptr);
    }

  private:
    // Macroblocks that no tile of a partial picture touches are as they were in the previous
    // picture, which x264 holds as its reference; for a whole picture nothing is known.
    void markUnchanged(const PixelBuffer& source) {
        picture_.prop.mb_info = nullptr;
        if (!source.partial || !referenceCurrent_) return;
        std::fill(mbInfo_.begin(), mbInfo_.end(), std::uint8_t{X264_MBINFO_CONSTANT});
        for (const PixelBuffer::Tile& tile : source.tiles) {
            const int right = std::min(tile.x + tile.width, width_);
            const int bottom = std::min(tile.y + tile.height, height_);
            for (int row = tile.y / 16; row * 16 < bottom; ++row) {
                auto first = mbInfo_.begin() + static_cast<std::ptrdiff_t>(row) * mbColumns_;
                std::fill(first + tile.x / 16, first + (right + 15) / 16, std::uint8_t{0});
            }
        }
        picture_.prop.mb_info = mbInfo_.data();
    }

    std::optional<Output> submit(x264_picture_t* in) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        x264_picture_init(&out);
        const int size = x264_encoder_encode(encoder_, &nals, &count, in, &out);
        if (size < 0) throw EncoderError(EncoderError::Case::encodeFailed, size);
        if (size == 0) return std::nullopt;

        Output output;
        output.isKeyframe = out.b_keyframe != 0;
        output.presentationTimeMillis =
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(out.opaque));
        output.annexB.reserve(static_cast<std::size_t>(size));
        for (int i = 0; i < count; ++i) {
            const x264_nal_t& nal = nals[i];
            // The only SEI these settings produce is x264's version banner on the first frame;
            // leaving it out keeps every key frame as SPS, PPS, then slices.
            if (nal.i_type == kNalSei || nal.i_payload < 4) continue;
            const std::uint8_t* p = nal.p_payload;
            const std::uint32_t length = protocol::big_endian::readUInt32(p);
            if (length == 0 || length > static_cast<std::uint32_t>(nal.i_payload - 4)) continue;
            static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
            output.annexB.insert(output.annexB.end(), std::begin(kStartCode), std::end(kStartCode));
            output.annexB.insert(output.annexB.end(), p + 4, p + 4 + length);
        }
        if (output.isKeyframe) lastKeyMillis_ = output.presentationTimeMillis;
        return output;
    }

    const int width_;
    const int height_;
    std::mutex mutex_;
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_;
    std::int64_t inputCount_ = 0;
    // One flag a macroblock, read by x264 during the call that encodes the picture (no frame is
    // held back at zero latency).
    std::vector<std::uint8_t> mbInfo_;
    int mbColumns_ = 0;
    bool referenceCurrent_ = false;
    std::uint64_t keyFrameIntervalMillis_ = 0;
    std::optional<std::uint64_t> lastKeyMillis_;
};

H264Encoder::H264Encoder() : thread_([this] { run(); }) {}

H264Encoder::~H264Encoder() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void H264Encoder::setOnEncoded(OnEncoded onEncoded) {
    std::lock_guard guard(lock_);
    onEncoded_ = std::move(onEncoded);
}

void H264Encoder::configure(const Settings& settings) {
    std::lock_guard guard(lock_);
    settings_ = settings;
}

std::shared_ptr<H264Encoder::Session> H264Encoder::makeSession(int width, int height) {
    session_.reset();  // a picture still on its way through the old session keeps it alive
    session_ = std::make_shared<Session>(width, height, settings_);
    return session_;
}

void H264Encoder::prepare(int width, int height) {
    std::lock_guard guard(lock_);
    makeSession(width & ~1, height & ~1);
}

void H264Encoder::encode(std::shared_ptr<const PixelBuffer> picture,
                         std::uint64_t presentationTimeMillis) {
    if (!wellFormed(picture.get())) {
        throw std::invalid_argument(
            "H264Encoder::encode: the picture's tiles do not lie inside it or do not cover it");
    }
    // 4:2:0 pictures have even sizes: an odd last column or row is left out.
    const int width = picture->width & ~1;
    const int height = picture->height & ~1;
    std::unique_lock lock(lock_);
    if (!session_ || session_->width() != width || session_->height() != height) {
        makeSession(width, height);
    }
    if (!session_) throw EncoderError(EncoderError::Case::notPrepared, 0);
    changed_.wait(lock, [this] { return !waiting_ || ending_; });
    if (ending_) return;
    waiting_ = Submission{session_, std::move(picture), presentationTimeMillis};
    lock.unlock();
    changed_.notify_all();
}

void H264Encoder::run() {
    pthread_setname_np(pthread_self(), "encoder");
    for (;;) {
        Submission submission;
        {
            std::unique_lock lock(lock_);
            changed_.wait(lock, [this] { return waiting_ || ending_; });
            if (ending_) return;
            submission = std::move(*waiting_);
            waiting_.reset();
            encoding_ = true;
        }
        changed_.notify_all();  // room for the next picture
        try {
            Session& session = *submission.session;
            std::lock_guard submitting(session.mutex());
            session.convert(*submission.picture);
            const bool keyFrame =
                submission.picture->keyFrame || keyFrameRequested_.exchange(false);
            submission.picture.reset();  // back to its producer while x264 works
            if (auto output = session.encode(submission.presentationTimeMillis, keyFrame)) {
                emit(session, std::move(output->annexB), output->isKeyframe,
                     output->presentationTimeMillis);
            }
        } catch (const EncoderError&) {
            // A picture that fails to encode yields no frame; the next one tries again.
        }
        submission = {};  // the picture goes back to its source before anyone hears we are idle
        {
            std::lock_guard guard(lock_);
            encoding_ = false;
        }
        changed_.notify_all();
    }
}

void H264Encoder::finish() {
    std::shared_ptr<Session> session;
    {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return (!waiting_ && !encoding_) || ending_; });
        session = std::move(session_);
        session_.reset();
    }
    if (!session) return;
    std::lock_guard submitting(session->mutex());
    try {
        while (auto output = session->flushOne()) {
            emit(*session, std::move(output->annexB), output->isKeyframe,
                 output->presentationTimeMillis);
        }
    } catch (const EncoderError&) {
        // A frame that fails while flushing is lost like any failed frame; the session goes anyway.
    }
}

void H264Encoder::emit(const Session& session, protocol::Bytes annexB, bool isKeyframe,
                       std::uint64_t presentationTimeMillis) {
    if (annexB.empty()) return;  // nothing to send, and no frame number spent
    EncodedVideoFrame frame;
    OnEncoded onEncoded;
    {
        std::lock_guard guard(lock_);
        frame.frameID = frameCounter_++;
        onEncoded = onEncoded_;
    }
    frame.width = session.width();
    frame.height = session.height();
    frame.isKeyframe = isKeyframe;
    frame.data = std::move(annexB);
    frame.presentationTimeMillis = presentationTimeMillis;
    if (onEncoded) onEncoded(std::move(frame));
}

std::int64_t H264Encoder::recommendedBitRate(std::int64_t width, std::int64_t height,
                                             std::int64_t fps) {
    const double w = static_cast<double>(std::max<std::int64_t>(width, 1));
    const double h = static_cast<double>(std::max<std::int64_t>(height, 1));
    const double f = static_cast<double>(std::max<std::int64_t>(fps, 1));
    const double bits = f * (w * h) * 0.12;
    // Clamp in double first: a huge size must not overflow the conversion.
    return static_cast<std::int64_t>(std::clamp(std::trunc(bits), 1'000'000.0, 25'000'000.0));
}

std::optional<H264Encoder::DataRateLimit> H264Encoder::dataRateLimits(std::int64_t averageBitRate,
                                                                      double peakMultiplier) {
    if (!(peakMultiplier > 1.0) || averageBitRate < 1) return std::nullopt;
    return DataRateLimit{std::llround(static_cast<double>(averageBitRate) * peakMultiplier / 8.0),
                         1.0};
}

}  // namespace harrowlin::agent
