/*
 * Checks the H.264 encoder from the outside: its bit-rate and data-rate arithmetic, the Annex B
 * layout of each frame, when key frames and new sessions start, and whether the output decodes
 * back to the input. Most tests hand pictures to encode, call finish, and then inspect what the
 * OnEncoded callback collected. The callback runs on the encoder's own thread, so the tests read
 * what it collected only after finish. Several tests decode the result with the SDK's VideoDecoder
 * and compare it with the expected picture by PSNR. encodeInSteps builds streams of partial
 * pictures whose tiles point into other pictures, and pairs each decoded frame with the whole
 * picture the steps add up to.
 */
#include "harrowlin/screen/h264_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "harrowlin/sdk/annex_b_parser.h"
#include "harrowlin/sdk/video_decoder.h"
#include "test_pictures.h"

namespace harrowlin::agent {
namespace {

using sdk::AnnexBParser;
using sdk::VideoDecoder;

// Collects encoded frames in arrival order. Each push comes from the encoder's thread, so the
// vector is read only after finish().
struct Recorder {
    std::vector<EncodedVideoFrame> frames;
    H264Encoder::OnEncoded sink() {
        return [this](EncodedVideoFrame f) { frames.push_back(std::move(f)); };
    }
};

// Lists the NAL unit type of each unit in stream order, for example sps, pps, idr for a key frame
// with one slice. The parser's optional type is dereferenced unchecked, so every unit must carry a
// type.
std::vector<std::uint8_t> nalTypes(const protocol::Bytes& data) {
    std::vector<std::uint8_t> types;
    for (const auto& unit : AnnexBParser::nalUnits(data))
        types.push_back(*AnnexBParser::type(unit));
    return types;
}

// Every 00 00 01 in the data must be the tail of a 4-byte start code.
bool onlyFourByteStartCodes(const protocol::Bytes& d) {
    // Checks every 3-byte window. A 00 00 01 passes only if a zero comes right before it. In 00 00
    // 00 01 67 the match is at index 1 with a zero at index 0, so it passes; 00 00 01 67 matches
    // at index 0 with nothing before it, so it fails.
    for (std::size_t i = 0; i + 2 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (i == 0 || d[i - 1] != 0)) return false;
    }
    return true;
}

TEST(H264EncoderTest, RecommendedBitRate) {
    struct Case {
        std::int64_t width, height, fps, expected;
    };
    // The expected rates are 0.12 bits per pixel per frame, held between 1,000,000 and 25,000,000.
    // For example, 1920*1080*30 = 62,208,000, and 62,208,000 * 0.12 = 7,464,960. 320x240 at 30 fps
    // gives 276,480 and is raised to the floor; 4K at 30 fps gives 29,859,840 and is cut to the
    // cap. Zero, negative and overflowing inputs land on the floor or the cap.
    for (const Case& c : std::vector<Case>{{1920, 1080, 30, 7'464'960},
                                           {3840, 2160, 30, 25'000'000},
                                           {320, 240, 30, 1'000'000},
                                           {0, 0, 0, 1'000'000},
                                           {1280, 720, 60, 6'635'520},
                                           {-5, 1080, 30, 1'000'000},
                                           {1 << 30, 1 << 30, 1 << 30, 25'000'000}}) {
        EXPECT_EQ(H264Encoder::recommendedBitRate(c.width, c.height, c.fps), c.expected)
            << c.width << "x" << c.height << "@" << c.fps;
    }
}

TEST(H264EncoderTest, DataRateLimits) {
    using Limit = H264Encoder::DataRateLimit;
    // The limit is the bit rate divided by 8, times the factor, over a 1-second window: 7,464,960
    // / 8 = 933,120 bytes, and times 2.0 that gives 1,866,240.
    EXPECT_EQ(H264Encoder::dataRateLimits(7'464'960, 2.0), (Limit{1'866'240, 1.0}));
    EXPECT_EQ(H264Encoder::dataRateLimits(5'000'000, 1.5), (Limit{937'500, 1.0}));
    EXPECT_EQ(H264Encoder::dataRateLimits(3, 1.5), (Limit{1, 1.0}));   // 0.5625 rounds to 1
    EXPECT_EQ(H264Encoder::dataRateLimits(4, 1.25), (Limit{1, 1.0}));  // 0.625 rounds to 1
    EXPECT_EQ(H264Encoder::dataRateLimits(4, 3.0), (Limit{2, 1.0}));   // 1.5 rounds away from zero
    // A factor of 1.0 or 0.5, or a zero bit rate, is expected to give no limit at all.
    EXPECT_EQ(H264Encoder::dataRateLimits(5'000'000, 1.0), std::nullopt);
    EXPECT_EQ(H264Encoder::dataRateLimits(5'000'000, 0.5), std::nullopt);
    EXPECT_EQ(H264Encoder::dataRateLimits(0, 2.0), std::nullopt);
}

TEST(H264EncoderTest, KeyFrameCarriesParameterSetsThenSlicesBehindFourByteStartCodes) {
    H264Encoder encoder;
    Recorder recorder;
    encoder.setOnEncoded(recorder.sink());
    auto picture = testing::colourBars(320, 240);
    // Five copies of one picture, timed 1000, 1033, 1066 and so on. With default settings only the
    // first frame comes out as a key frame.
    for (std::uint64_t i = 0; i < 5; ++i) encoder.encode(picture, 1000 + 33 * i);
    encoder.finish();

    ASSERT_EQ(recorder.frames.size(), 5u);
    const auto& key = recorder.frames[0];
    EXPECT_TRUE(key.isKeyframe);
    EXPECT_EQ(key.frameID, 0u);
    EXPECT_EQ(key.width, 320);
    EXPECT_EQ(key.height, 240);
    EXPECT_EQ(key.presentationTimeMillis, 1000u);
    ASSERT_GE(key.data.size(), 5u);
    // 0x67 is the H.264 NAL header byte of a sequence parameter set, so a key frame opens with a
    // 4-byte start code and then its SPS.
    EXPECT_EQ(std::vector<std::uint8_t>(key.data.begin(), key.data.begin() + 5),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67}));
    auto types = nalTypes(key.data);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], AnnexBParser::NALType::sps);
    EXPECT_EQ(types[1], AnnexBParser::NALType::pps);
    // Every unit after the SPS and PPS must be an IDR slice. There may be several, so the test
    // checks all of them rather than exactly one.
    for (std::size_t i = 2; i < types.size(); ++i)
        EXPECT_EQ(types[i], AnnexBParser::NALType::idr) << i;
    // High profile: profile_idc 100 in the SPS.
    EXPECT_EQ(AnnexBParser::nalUnits(key.data)[0][1], 100);

    // Frame ids count up from 0, and presentation times pass through unchanged.
    for (std::size_t i = 0; i < recorder.frames.size(); ++i) {
        const auto& f = recorder.frames[i];
        EXPECT_EQ(f.frameID, i);
        EXPECT_EQ(f.presentationTimeMillis, 1000u + 33 * i);
        EXPECT_TRUE(onlyFourByteStartCodes(f.data)) << "frame " << i;
        if (i > 0) {
            EXPECT_FALSE(f.isKeyframe) << i;
            for (auto t : nalTypes(f.data))
                EXPECT_EQ(t, AnnexBParser::NALType::nonIDR) << "frame " << i;
        }
    }
}

TEST(H264EncoderTest, SizeChangeMakesNewSessionAndDecoderFollows) {
    H264Encoder encoder;
    Recorder recorder;
    encoder.setOnEncoded(recorder.sink());
    VideoDecoder decoder;
    std::vector<std::pair<int, int>> decodedSizes;
    decoder.setOnDecoded([&](std::shared_ptr<const sdk::PixelBuffer> p, std::uint64_t) {
        decodedSizes.emplace_back(p->width, p->height);
    });

    // Each size change ends the session and starts a new one with a key frame that carries a fresh
    // SPS. The decoder follows without being told the new size.
    encoder.encode(testing::colourBars(160, 120), 0);
    encoder.encode(testing::colourBars(160, 120), 33);
    encoder.encode(testing::colourBars(320, 180), 66);
    encoder.encode(testing::colourBars(320, 180), 99);
    // 4:2:0 needs even sizes: the odd column and row go.
    encoder.encode(testing::colourBars(33, 17), 132);
    encoder.finish();

    ASSERT_EQ(recorder.frames.size(), 5u);
    std::vector<bool> keys;
    for (const auto& f : recorder.frames) {
        keys.push_back(f.isKeyframe);
        // Each frame is decoded with its frameID as the id, in the order it was encoded.
        decoder.decode(f.data, f.frameID);
    }
    EXPECT_EQ(keys, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(recorder.frames[2].width, 320);
    EXPECT_EQ(recorder.frames[2].height, 180);
    EXPECT_EQ(recorder.frames[2].frameID, 2u);
    EXPECT_EQ(nalTypes(recorder.frames[2].data)[0], AnnexBParser::NALType::sps);
    // The 33x17 picture comes out as 32x16: its odd column and row are dropped.
    EXPECT_EQ(decodedSizes, (std::vector<std::pair<int, int>>{
                                {160, 120}, {160, 120}, {320, 180}, {320, 180}, {32, 16}}));
}

TEST(H264EncoderTest, FrameIdsContinueAfterFinishWithANewSession) {
    H264Encoder encoder;
    Recorder recorder;
    encoder.setOnEncoded(recorder.sink());
    auto picture = testing::colourBars(128, 96);
    // Prepares the session ahead of time with the picture's own size. The ids below must run 0 to
    // 3 across both sessions. The second finish has no effect, and the encode after it opens a new
    // session whose first frame (id 2) is a key frame.
    encoder.prepare(128, 96);
    encoder.encode(picture, 0);
    encoder.encode(picture, 33);
    encoder.finish();
    encoder.finish();  // nothing left to finish
    encoder.encode(picture, 66);
    encoder.encode(picture, 99);
    encoder.finish();

    ASSERT_EQ(recorder.frames.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(recorder.frames[i].frameID, i);
    EXPECT_TRUE(recorder.frames[2].isKeyframe);
    EXPECT_FALSE(recorder.frames[3].isKeyframe);
}

TEST(H264EncoderTest, KeyFramesKeepComingOnASlowStaticStream) {
    // A static screen sends a frame now and then; the interval in seconds must still bring key
    // frames although the frame count never reaches fps * interval.
    H264Encoder encoder;
    // Uses 30 fps and a 2-second interval, so the frame-count trigger of 60 frames is never
    // reached by 8 frames.
    encoder.configure({std::nullopt, 30, 2, 2.0});
    Recorder recorder;
    encoder.setOnEncoded(recorder.sink());
    auto picture = testing::colourBars(64, 64);
    for (std::uint64_t t : {0, 500, 1000, 1999, 2000, 2600, 3999, 4001}) encoder.encode(picture, t);
    encoder.finish();
    std::vector<bool> keys;
    for (const auto& f : recorder.frames) keys.push_back(f.isKeyframe);
    // Here only elapsed time brings key frames. 0 is the first frame. 2000 comes 2000 ms after it.
    // 3999 is only 1999 ms after 2000, so it is not a key frame. 4001 comes 2001 ms after 2000, so
    // it is.
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false, false, true}));

    H264Encoder noDuration;  // 0 seconds: the frame count alone, raised to one second's worth
    // With an interval of 0, the count fps*0 is raised to 4, one second's worth at 4 fps. Key
    // frames fall on frames 0, 4 and 8 even though the frames lie 10 s apart, so time plays no
    // part here.
    noDuration.configure({std::nullopt, 4, 0, 2.0});
    recorder.frames.clear();
    noDuration.setOnEncoded(recorder.sink());
    for (std::uint64_t i = 0; i < 9; ++i) noDuration.encode(picture, i * 10'000);
    noDuration.finish();
    keys.clear();
    for (const auto& f : recorder.frames) keys.push_back(f.isKeyframe);
    EXPECT_EQ(keys,
              (std::vector<bool>{true, false, false, false, true, false, false, false, true}));
}

TEST(H264EncoderTest, RoundTripKeepsThePicture) {
    H264Encoder encoder;
    VideoDecoder decoder;
    std::vector<std::shared_ptr<const sdk::PixelBuffer>> decoded;
    std::vector<std::uint64_t> ids;
    decoder.setOnDecoded([&](std::shared_ptr<const sdk::PixelBuffer> p, std::uint64_t id) {
        decoded.push_back(std::move(p));
        ids.push_back(id);
    });
    // The offset of 100 checks that the decoder hands back the id it was given, not a count of its
    // own.
    encoder.setOnEncoded([&](EncodedVideoFrame f) { decoder.decode(f.data, f.frameID + 100); });
    auto picture = testing::colourBars(640, 360);
    for (std::uint64_t i = 0; i < 3; ++i) encoder.encode(picture, i * 33);
    encoder.finish();

    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{100, 101, 102}));
    for (const auto& p : decoded) {
        ASSERT_EQ(p->width, 640);
        ASSERT_EQ(p->height, 360);
        // 35 dB is the bar these tests use for a whole picture that survived encoding.
        EXPECT_GE(testing::psnr(*picture, p->bytes.data(), p->stride), 35.0);
    }
}

TEST(H264EncoderTest, FramesLeaveOnTheEncodersOwnThreadInOrderAndNoneIsDropped) {
    H264Encoder encoder;
    std::vector<std::uint64_t> times;
    std::vector<std::thread::id> threads;
    encoder.setOnEncoded([&](EncodedVideoFrame f) {
        times.push_back(f.presentationTimeMillis);
        threads.push_back(std::this_thread::get_id());
    });
    std::vector<std::uint64_t> submitted;
    for (std::uint64_t i = 0; i < 40; ++i) {
        // Each picture differs by its index. Times 0 to 39 must come back complete and in order,
        // and every callback must run on a thread other than the test's.
        encoder.encode(testing::colourBars(320, 240, static_cast<int>(i)), i);
        submitted.push_back(i);
    }
    encoder.finish();
    EXPECT_EQ(times, submitted);
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(H264EncoderTest, MalformedPictureIsRefused) {
    H264Encoder encoder;
    struct Case {
        const char* what;
        std::function<void(PixelBuffer&)> spoil;
    };
    // Each case spoils a fresh 16x16 picture in one way. encode must refuse it with
    // invalid_argument.
    const Case cases[] = {
        {"a whole picture's tile short of its height",
         [](PixelBuffer& p) { p.tiles[0].height = 15; }},
        {"no tile", [](PixelBuffer& p) { p.tiles.clear(); }},
        {"a tile without memory", [](PixelBuffer& p) { p.tiles[0].data = nullptr; }},
        {"rows shorter than the tile", [](PixelBuffer& p) { p.tiles[0].stride = 60; }},
        {"a tile past the right edge",
         [](PixelBuffer& p) {
             p.partial = true;
             // A tile is {x, y, width, height, data, stride}. Starting at x 4 with width 14, this
             // tile reaches column 18, past the 16-pixel width. In the stride case above, 60 bytes
             // is less than 16 pixels * 4 = 64.
             p.tiles[0] = {4, 0, 14, 4, p.tiles[0].data, 64};
         }},
        {"a partial tile at an odd column",
         [](PixelBuffer& p) {
             p.partial = true;
             // x 3 is odd. A partial tile must start on an even column, matching the even sizes
             // that 4:2:0 needs.
             p.tiles[0] = {3, 0, 4, 4, p.tiles[0].data, 64};
         }},
        {"an empty picture", [](PixelBuffer& p) { p.width = p.height = 0; }},
    };
    for (const Case& c : cases) {
        // A fresh picture each time, so the spoils don't add up across cases.
        auto picture = PixelBuffer::make(16, 16);
        c.spoil(*picture);
        EXPECT_THROW(encoder.encode(picture, 0), std::invalid_argument) << c.what;
    }
    // A null picture is refused the same way.
    EXPECT_THROW(encoder.encode(nullptr, 0), std::invalid_argument);
}

// One picture of a stream encoded and decoded: what the pictures so far add up to, what came out
// of the decoder, and the tiles the picture changed (none for the whole first one).
struct Step {
    // The canvas snapshot taken after this picture: the whole picture that all steps so far add up
    // to.
    std::shared_ptr<PixelBuffer> expected;
    // Null until a frame with this step's presentation time is decoded.
    std::shared_ptr<const sdk::PixelBuffer> decoded;
    // The tiles this picture changed; empty for the whole first picture.
    std::vector<PixelBuffer::Tile> tiles;
};

// Encodes `first` whole, then one partial picture for each entry of `changes`, its tiles cut out
// of `sourceOf(index)`; decodes every frame.
std::vector<Step> encodeInSteps(
    std::shared_ptr<PixelBuffer> first, const std::vector<std::vector<PixelBuffer::Tile>>& changes,
    const std::function<std::shared_ptr<PixelBuffer>(std::size_t)>& sourceOf) {
    H264Encoder encoder;
    std::vector<EncodedVideoFrame> frames;
    encoder.setOnEncoded([&](EncodedVideoFrame f) { frames.push_back(std::move(f)); });
    testing::Canvas canvas;
    std::vector<Step> steps;
    // Every partial picture takes the first picture's size.
    const int width = first->width, height = first->height;
    // Applies the picture to the canvas before encoding it, so the snapshot includes this picture.
    // The time index * 33 later links each frame back to its step.
    auto submit = [&](std::shared_ptr<PixelBuffer> picture) {
        canvas.apply(*picture);
        Step step{canvas.snapshot(), nullptr, {}};
        if (picture->partial) step.tiles = picture->tiles;
        steps.push_back(std::move(step));
        encoder.encode(std::move(picture), (steps.size() - 1) * 33);
    };
    submit(std::move(first));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto source = sourceOf(i);
        auto picture = std::make_shared<PixelBuffer>();
        picture->width = width;
        picture->height = height;
        picture->partial = true;
        for (auto tile : changes[i]) {
            // Points the tile at its own top-left pixel in the source, at 4 bytes per pixel. For a
            // 640-wide source (stride 2560), tile (100, 40) starts 40*2560 + 400 bytes in.
            tile.data = source->data() + static_cast<std::ptrdiff_t>(tile.y) * source->stride() +
                        tile.x * 4;
            tile.stride = source->stride();
            picture->tiles.push_back(tile);
        }
        // The picture holds the source, so the memory its tiles point into stays alive while it is
        // encoded.
        picture->storage = source;
        submit(std::move(picture));
    }
    // All frames are out before decoding starts.
    encoder.finish();

    VideoDecoder decoder;
    std::map<std::uint64_t, std::shared_ptr<const sdk::PixelBuffer>> decoded;
    decoder.setOnDecoded([&](std::shared_ptr<const sdk::PixelBuffer> p, std::uint64_t id) {
        decoded[id] = std::move(p);
    });
    EXPECT_EQ(frames.size(), steps.size());
    for (const auto& f : frames) {
        decoder.decode(f.data, f.frameID);
        // Maps a frame back to its step by time / 33. A step whose frame never came keeps decoded
        // null, which the callers assert against.
        if (f.presentationTimeMillis / 33 < steps.size())
            steps[f.presentationTimeMillis / 33].decoded = decoded[f.frameID];
    }
    return steps;
}

// A partial picture changes only its tiles of the picture the encoder keeps: each decoded frame
// matches the whole picture that the pictures so far add up to.
TEST(H264EncoderTest, PartialPicturesUpdateTheKeptPicture) {
    constexpr int kWidth = 640, kHeight = 360;
    // Tiles of other pictures: a corner, two apart, one reaching the bottom right edge.
    const std::vector<std::vector<PixelBuffer::Tile>> changes = {
        {{0, 0, 64, 32}},
        {{100, 40, 50, 30}, {500, 300, 40, 20}},
        {{600, 330, 40, 30}},
        {{2, 2, 2, 2}},
    };
    const auto steps =
        encodeInSteps(testing::colourBars(kWidth, kHeight), changes, [&](std::size_t i) {
            auto source = testing::colourBars(kWidth, kHeight, static_cast<int>(i) + 3);
            // Something unlike the bars at that place too.
            for (int p = 0; p < kWidth * kHeight; p += 7) source->data()[p * 4] ^= 0x5A;
            return source;
        });
    // Each decoded frame must be within 35 dB of the accumulated picture, not just of its own
    // tiles.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ASSERT_TRUE(steps[i].decoded) << "picture " << i;
        EXPECT_GE(testing::psnr(*steps[i].expected, steps[i].decoded->bytes.data(),
                                steps[i].decoded->stride),
                  35.0)
            << "picture " << i;
    }
}

// The encoder skips the macroblocks that no tile touches: tiles that straddle macroblock edges,
// lie at the picture's edge or fill exactly one macroblock still reach the decoded picture
// whole. Flat tiles on flat grey, so that a skipped piece shows as a large error.
TEST(H264EncoderTest, TilesAcrossMacroblockEdgesReachTheDecodedPicture) {
    // 360 / 16 = 22.5, so the bottom macroblock row is only half inside the picture.
    constexpr int kWidth = 640, kHeight = 360;  // the last macroblock row half inside
    auto flat = [&](std::uint8_t value) {
        auto picture = PixelBuffer::make(kWidth, kHeight);
        std::fill(picture->data(), picture->data() + kWidth * kHeight * 4, value);
        return picture;
    };
    const std::vector<std::vector<PixelBuffer::Tile>> changes = {
        {{14, 14, 4, 4}},                  // across four macroblocks
        {{30, 0, 2, 2}, {62, 46, 36, 2}},  // two at once
        {{600, 358, 40, 2}},               // the bottom right corner
        {{0, 0, kWidth, 2}},               // a row over the whole width
        {{16, 16, 16, 16}},                // exactly one macroblock
    };
    // Sources alternate between 255 and 0 against grey 128. A tile that went missing leaves an
    // error of about 127 per channel there.
    const auto steps = encodeInSteps(flat(128), changes,
                                     [&](std::size_t i) { return flat(i % 2 == 0 ? 255 : 0); });
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        ASSERT_TRUE(step.decoded) << "picture " << i;
        const std::uint8_t* got = step.decoded->bytes.data();
        // Each tile must reach 25 dB on its own, so a small skipped piece can't hide inside the
        // whole-picture average, which is also checked.
        for (const auto& t : step.tiles) {
            EXPECT_GE(testing::psnr(*step.expected, got, step.decoded->stride, t.x, t.y, t.width,
                                    t.height),
                      25.0)
                << "picture " << i << ", tile at " << t.x << "," << t.y;
        }
        EXPECT_GE(testing::psnr(*step.expected, got, step.decoded->stride), 35.0)
            << "picture " << i;
    }
}

TEST(H264EncoderTest, AKeyFrameComesWhenAskedOrWhenThePictureAsksForOne) {
    H264Encoder encoder;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<bool> keys;
    encoder.setOnEncoded([&](EncodedVideoFrame f) {
        std::lock_guard guard(mutex);
        keys.push_back(f.isKeyframe);
        arrived.notify_all();
    });
    H264Encoder::Settings settings;
    // A 1000-second interval keeps periodic key frames out of these 9 frames. Any key frame after
    // the first comes from the request or from the picture's flag.
    settings.keyFrameIntervalSeconds = 1000;
    encoder.configure(settings);
    for (std::uint64_t i = 0; i < 9; ++i) {
        auto picture = testing::colourBars(320, 240, static_cast<int>(i));
        if (i == 3) {
            // The request applies to the next picture taken up: nothing may be waiting.
            std::unique_lock lock(mutex);
            // Waits until frames 0 to 2 are out, so nothing is queued and the request lands on
            // frame 3.
            ASSERT_TRUE(
                arrived.wait_for(lock, std::chrono::seconds(10), [&] { return keys.size() == 3; }));
            encoder.requestKeyFrame();
        }
        // Frame 6 asks for a key frame through its own flag.
        picture->keyFrame = i == 6;
        encoder.encode(picture, i * 33);
    }
    encoder.finish();
    std::lock_guard guard(mutex);
    // Key frames are expected at 0 (the first frame), 3 (the request) and 6 (the flag), and
    // nowhere else.
    EXPECT_EQ(keys,
              (std::vector<bool>{true, false, false, true, false, false, true, false, false}));
}

}  // namespace
}  // namespace harrowlin::agent
