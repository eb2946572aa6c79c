#include "harrowlin/sdk/video_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/sdk/annex_b_parser.h"

namespace harrowlin::sdk {
namespace {

using protocol::Bytes;
using Case = VideoDecoder::DecoderError::Case;

// A 16x16 High-profile key frame (SPS, PPS, IDR slice) and the P frame after it, as the agent's
// encoder writes them. Pixel (x, y) of the first picture is B = 16x, G = 16y, R = 128; the second
// has R = 168.
const Bytes kKeyFrame = {
    0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x14, 0xAC, 0xB4, 0xF4, 0xD4, 0x08, 0x08, 0x19,
    0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x3C, 0x8F, 0x14, 0x2A, 0xA0, 0x00,
    0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x06,
    0xAB, 0xFE, 0x72, 0x38, 0xEA, 0xB0, 0x14, 0xD0, 0xFB, 0x79, 0x40, 0x09, 0x93, 0x36, 0xDC,
    0x81, 0xC3, 0xA3, 0x58, 0xB8, 0x80, 0xC9, 0xBA, 0xA8, 0x6E, 0x20, 0x26, 0xB7, 0x0F, 0x06,
    0x7C, 0x88, 0x47, 0xA6, 0xA4, 0x5B, 0x1F, 0x20, 0xE0, 0x53, 0x34, 0xDF, 0xF9, 0x1A, 0xC7,
    0x93, 0x43, 0x9B, 0x06, 0x9A, 0xE3, 0xDC, 0x0C, 0x64, 0x48, 0x38, 0x57, 0x1F, 0xC4, 0x04,
    0x67, 0x82, 0x5D, 0x0E, 0x62, 0x61, 0xE9, 0x7A, 0xE8, 0x67, 0x32, 0xEE, 0xD9, 0x65, 0x38,
    0x84, 0x58, 0xBB, 0xD3, 0xDC, 0x9E, 0x2E, 0x10, 0x2E, 0xE6, 0xE8, 0x93, 0x88, 0x25, 0x82,
    0x51, 0x9C, 0x3C, 0xAF, 0x85, 0xD9, 0x9F, 0xB5, 0x08, 0x6E, 0x4F, 0x84, 0xF2, 0x71, 0x3A,
    0xDF, 0x06, 0x11, 0x1F, 0xC7, 0x04, 0x40, 0x54, 0x77, 0x67, 0x09, 0x20, 0x46, 0x60, 0xA2,
    0xD2, 0xB2, 0xFE, 0xD2, 0x41, 0xD3, 0x6B, 0x83, 0xEE, 0xBA, 0x4C, 0x8A, 0x82, 0x51, 0xAB,
    0x5A, 0x26, 0x89, 0x28, 0xC1, 0x63, 0x43, 0x3E, 0x69, 0x51, 0x8F, 0x02, 0x54, 0xD0, 0xD2,
    0xD3, 0x8D, 0x0F, 0x9F, 0x32, 0x48, 0x8E, 0xF6, 0x73, 0x96, 0x00, 0xD5, 0xB8, 0xF0, 0x99,
    0x16, 0x02, 0x07, 0x47, 0x24, 0x0A, 0x8D, 0x2E, 0xBB, 0x93, 0x5F, 0xAF, 0x8C, 0x05, 0xE1,
};
// The tests feed this P frame only after kKeyFrame; fed first, it is refused as missing parameter
// sets.
const Bytes kNextFrame = {
    0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x22, 0x0D, 0x57, 0xA9, 0xF1, 0x77, 0x77, 0xDF, 0x87, 0x39,
    0x69, 0xEA, 0x64, 0xB3, 0xE8, 0x71, 0x3F, 0x43, 0x1E, 0x42, 0xDA, 0x92, 0x9D, 0xE7, 0x7B, 0x2A,
    0x26, 0x21, 0xD8, 0xBF, 0x3C, 0xFC, 0xA1, 0x1C, 0xBD, 0x0A, 0xF8, 0xC7, 0x8F, 0x65, 0x51, 0x40,
    0x9E, 0x20, 0x4A, 0xB5, 0x22, 0x36, 0xD9, 0x33, 0xB8, 0xA5, 0x7A, 0xC5, 0x4A, 0xCE, 0xB6, 0xB5,
    0x5F, 0x3C, 0x30, 0x32, 0x31, 0x4D, 0x28, 0x0C, 0xB4, 0x37, 0x5E, 0xF2, 0xB0, 0x64, 0xCD, 0x19,
    0x02, 0xE3, 0x4C, 0x0A, 0x79, 0x55, 0x68, 0xF5, 0xA7, 0x93, 0x7D, 0x7C, 0xAC, 0x24, 0x27, 0xFE,
    0xE7, 0x5A, 0xFF, 0xFF, 0x38, 0x77, 0xAF, 0xFF, 0x70, 0x6E, 0x87, 0x2E, 0xAC, 0x23, 0x59, 0x02,
    0x4C, 0x9B, 0x38, 0x84, 0x5A, 0xE2, 0xC8, 0xBC, 0x12, 0x95, 0x96, 0x55, 0xAF, 0x91, 0x52, 0x2C,
    0x9F, 0x92, 0x25, 0x13, 0x6E, 0x34, 0x6C, 0xE9, 0xEB, 0x1D, 0x6F, 0xE4, 0xAD,
};

// Writes H.264 syntax elements bit by bit and wraps them as one NAL unit behind a start code.
class NalWriter {
  public:
    // The header byte goes straight after the start code and is never escaped, so emulation
    // prevention in unit() covers only what bits, ue and se appended.
    explicit NalWriter(std::uint8_t header) : header_(header) {}

    void bits(std::uint32_t value, int count) {
        // Appends the low count bits of value, most significant first; bits(5, 4) appends 0101.
        for (int i = count - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
    }
    void ue(std::uint32_t value) {  // unsigned Exp-Golomb
        // Exp-Golomb writes value+1 in binary behind as many zeros as it has bits after its
        // leading one; the 64-bit type keeps value 0xFFFFFFFF from wrapping to 0 when 1 is added.
        const std::uint64_t coded = std::uint64_t{value} + 1;
        int length = 0;
        while ((coded >> length) > 1) ++length;
        bits(0, length);
        // Writes length+1 bits of coded, its leading 1 included; ue(3) gives coded 4 = 100 and
        // length 2, so 00 then 100, and ue(0) is the single bit 1.
        for (int i = length; i >= 0; --i) bits_.push_back((coded >> i) & 1);
    }
    // Positive v maps to 2v-1 and the rest to -2v: se(1) becomes ue(1), se(-1) becomes ue(2), and
    // se(0) becomes ue(0), the single bit 1.
    void se(std::int32_t value) { ue(value > 0 ? 2 * value - 1 : -2 * value); }

    // The unit with its trailing bits and emulation prevention, behind a 4-byte start code.
    Bytes unit() const {
        std::vector<bool> all = bits_;
        // The stop bit, then zero padding to a whole byte: 13 bits become 14 with the stop bit and
        // 16 after padding, ending 1, 0, 0.
        all.push_back(true);
        while (all.size() % 8) all.push_back(false);
        Bytes out = {0, 0, 0, 1, header_};
        int zeros = 0;
        for (std::size_t i = 0; i < all.size(); i += 8) {
            std::uint8_t byte = 0;
            for (int b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>(byte << 1 | all[i + b]);
            // After two zero bytes, any byte from 0 to 3 gets a 3 in front so the payload never
            // contains a start code: 00 00 01 is written 00 00 03 01. The count restarts because
            // the inserted byte is not zero.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            // Counts consecutive zero bytes of payload as written; the inserted 3 is never
            // counted.
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

  private:
    std::uint8_t header_;
    std::vector<bool> bits_;
};

// A Baseline key frame (SPS, PPS, one IDR slice) of widthMbs x heightMbs grey macroblocks, each
// coded as 16x16 DC prediction without residual. `codedMbs` cuts the slice short.
Bytes flatKeyFrame(std::uint32_t widthMbs, std::uint32_t heightMbs,
                   std::optional<std::uint32_t> codedMbs = std::nullopt) {
    NalWriter sps(0x67);
    sps.bits(66, 8);  // Baseline
    sps.bits(0, 8);
    sps.bits(51, 8);  // level 5.1
    sps.ue(0);        // seq_parameter_set_id
    sps.ue(0);        // log2_max_frame_num_minus4
    sps.ue(2);        // pic_order_cnt_type
    sps.ue(1);        // max_num_ref_frames
    sps.bits(0, 1);   // gaps_in_frame_num_value_allowed_flag
    // Sizes are coded in macroblocks minus one, so flatKeyFrame(3, 2) describes a 48x32 picture
    // and flatKeyFrame(513, 512) one of 8208x8192.
    sps.ue(widthMbs - 1);
    sps.ue(heightMbs - 1);
    sps.bits(1, 1);  // frame_mbs_only_flag
    sps.bits(1, 1);  // direct_8x8_inference_flag
    sps.bits(0, 1);  // frame_cropping_flag
    sps.bits(0, 1);  // vui_parameters_present_flag

    NalWriter pps(0x68);
    pps.ue(0);       // pic_parameter_set_id
    pps.ue(0);       // seq_parameter_set_id
    pps.bits(0, 1);  // CAVLC
    pps.bits(0, 1);  // bottom_field_pic_order_in_frame_present_flag
    pps.ue(0);       // num_slice_groups_minus1
    pps.ue(0);       // num_ref_idx_l0_default_active_minus1
    pps.ue(0);       // num_ref_idx_l1_default_active_minus1
    pps.bits(0, 1);  // weighted_pred_flag
    pps.bits(0, 2);  // weighted_bipred_idc
    pps.se(0);       // pic_init_qp_minus26
    pps.se(0);       // pic_init_qs_minus26
    pps.se(0);       // chroma_qp_index_offset
    pps.bits(1, 1);  // deblocking_filter_control_present_flag
    pps.bits(0, 1);  // constrained_intra_pred_flag
    pps.bits(0, 1);  // redundant_pic_cnt_present_flag

    NalWriter slice(0x65);
    slice.ue(0);       // first_mb_in_slice
    slice.ue(7);       // I slice
    slice.ue(0);       // pic_parameter_set_id
    slice.bits(0, 4);  // frame_num
    slice.ue(0);       // idr_pic_id
    slice.bits(0, 1);  // no_output_of_prior_pics_flag
    slice.bits(0, 1);  // long_term_reference_flag
    slice.se(0);       // slice_qp_delta
    slice.ue(1);       // disable_deblocking_filter_idc
    // Every macroblock is written with the same syntax elements; when codedMbs is below widthMbs *
    // heightMbs the slice data just ends early, as flatKeyFrame(3, 2, 3) does after 3 of its 6.
    for (std::uint32_t mb = 0; mb < codedMbs.value_or(widthMbs * heightMbs); ++mb) {
        slice.ue(3);       // I_16x16, DC prediction, no coded blocks
        slice.ue(0);       // intra_chroma_pred_mode: DC
        slice.se(0);       // mb_qp_delta
        slice.bits(1, 1);  // the DC block: no coefficients
    }

    // SPS first, then PPS, then the slice, each behind its own 4-byte start code, so one decode
    // call gets everything the picture needs.
    Bytes frame = sps.unit();
    for (const auto& unit : {pps.unit(), slice.unit()})
        frame.insert(frame.end(), unit.begin(), unit.end());
    return frame;
}

// Keeps pictures and ids at matching indexes. sink() captures this, so the Decoded must stay at
// the same address for as long as the decoder may call the sink.
struct Decoded {
    std::vector<std::shared_ptr<const PixelBuffer>> pictures;
    std::vector<std::uint64_t> ids;
    VideoDecoder::OnDecoded sink() {
        return [this](std::shared_ptr<const PixelBuffer> picture, std::uint64_t id) {
            pictures.push_back(std::move(picture));
            ids.push_back(id);
        };
    }
};

// Passes only when decode throws DecoderError of the expected kind; returning normally is a
// failure, and any other exception type is not caught here. The id is 0 because no picture is
// expected.
void expectError(VideoDecoder& decoder, const Bytes& data, Case expected) {
    try {
        decoder.decode(data, 0);
        ADD_FAILURE() << "no error";
    } catch (const VideoDecoder::DecoderError& error) {
        EXPECT_EQ(error.kind(), expected) << error.what();
    }
}

// Bytes B, G, R of pixel (x, y), each within a small coding error of the expected value.
void expectPixel(const PixelBuffer& p, int x, int y, int b, int g, int r) {
    // Pixels take 4 bytes each, B, G, R first, and rows are stride bytes apart: pixel (13, 3)
    // starts at 3 * stride + 52.
    const std::uint8_t* px = p.bytes.data() + y * p.stride + x * 4;
    EXPECT_NEAR(px[0], b, 12) << x << "," << y;
    EXPECT_NEAR(px[1], g, 12) << x << "," << y;
    EXPECT_NEAR(px[2], r, 12) << x << "," << y;
}

TEST(VideoDecoderTest, DecodesKeyAndFollowingFrameToBGRAWithTheCallersIds) {
    VideoDecoder decoder;
    Decoded decoded;
    decoder.setOnDecoded(decoded.sink());
    decoder.decode(kKeyFrame, 41);
    ASSERT_EQ(decoded.pictures.size(), 1u);  // delivered before decode returns
    decoder.decode(kNextFrame, 42);
    ASSERT_EQ(decoded.pictures.size(), 2u);
    // Each picture carries the id passed with the decode call that produced it.
    EXPECT_EQ(decoded.ids, (std::vector<std::uint64_t>{41, 42}));
    for (const auto& p : decoded.pictures) {
        ASSERT_EQ(p->width, 16);
        ASSERT_EQ(p->height, 16);
        // At least 16 pixels times 4 bytes; rows may be padded, so the buffer size is checked
        // against stride rather than width.
        ASSERT_GE(p->stride, 64);
        ASSERT_EQ(p->bytes.size(), static_cast<std::size_t>(p->stride) * 16);
    }
    // From the frame description, B = 16x and G = 16y: (2, 2) expects 32 and 32 with R 128, and
    // (3, 13) in the P frame expects 48 and 208 with R 168.
    expectPixel(*decoded.pictures[0], 2, 2, 32, 32, 128);
    expectPixel(*decoded.pictures[0], 13, 3, 208, 48, 128);
    expectPixel(*decoded.pictures[1], 3, 13, 48, 208, 168);
}

TEST(VideoDecoderTest, PicturesBeforeParameterSetsAreRefused) {
    VideoDecoder decoder;
    Decoded decoded;
    decoder.setOnDecoded(decoded.sink());
    // With nothing decoded yet, the P frame has no parameter sets to refer to.
    expectError(decoder, kNextFrame, Case::missingParameterSets);

    // Only one of the two parameter sets changes nothing.
    const auto units = AnnexBParser::nalUnits(kKeyFrame);
    ASSERT_EQ(units.size(), 3u);
    // The units are reassembled with a start code in front of each, leaving out the PPS.
    Bytes spsAndSlice = {0, 0, 0, 1};
    spsAndSlice.insert(spsAndSlice.end(), units[0].begin(), units[0].end());
    spsAndSlice.insert(spsAndSlice.end(), {0, 0, 0, 1});
    spsAndSlice.insert(spsAndSlice.end(), units[2].begin(), units[2].end());
    expectError(decoder, spsAndSlice, Case::missingParameterSets);
    EXPECT_TRUE(decoded.pictures.empty());

    // After finish the parameter sets are gone too.
    decoder.decode(kKeyFrame, 1);
    // finish drops the parameter sets, so the same P frame that could follow kKeyFrame now fails,
    // and ids still holds just the key frame's 1.
    decoder.finish();
    expectError(decoder, kNextFrame, Case::missingParameterSets);
    EXPECT_EQ(decoded.ids, std::vector<std::uint64_t>{1});
}

TEST(VideoDecoderTest, ParameterSetsAloneBuildTheDecoderWithoutAPicture) {
    VideoDecoder decoder;
    Decoded decoded;
    decoder.setOnDecoded(decoded.sink());
    const auto units = AnnexBParser::nalUnits(kKeyFrame);
    ASSERT_EQ(units.size(), 3u);
    Bytes parameterSets = {0, 0, 0, 1};
    parameterSets.insert(parameterSets.end(), units[0].begin(), units[0].end());
    // A 3-byte start code in front of the PPS: this test relies on it being recognised like the
    // 4-byte one.
    parameterSets.insert(parameterSets.end(), {0, 0, 1});
    parameterSets.insert(parameterSets.end(), units[1].begin(), units[1].end());
    // SPS and PPS alone give no picture, yet decode returns without error.
    decoder.decode(parameterSets, 7);
    EXPECT_TRUE(decoded.pictures.empty());

    Bytes slice = {0, 0, 0, 1};
    slice.insert(slice.end(), units[2].begin(), units[2].end());
    // The slice now decodes against the stored parameter sets and carries its own id 8, not the 7
    // given with them.
    decoder.decode(slice, 8);
    EXPECT_EQ(decoded.ids, std::vector<std::uint64_t>{8});
}

TEST(VideoDecoderTest, UnusableParameterSetsFailAndKeepThePreviousDecoder) {
    VideoDecoder decoder;
    Decoded decoded;
    decoder.setOnDecoded(decoded.sink());
    decoder.decode(kKeyFrame, 1);
    // Parameter sets of only a few bytes each, from which the decoder cannot make a format
    // description.
    expectError(decoder, Bytes{0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE},
                Case::formatDescriptionFailed);
    // The P frame still decodes, so the failed parameter sets left kKeyFrame's decoder in place.
    decoder.decode(kNextFrame, 2);
    EXPECT_EQ(decoded.ids, (std::vector<std::uint64_t>{1, 2}));
}

TEST(VideoDecoderTest, ResizedCutAndGarbledAccessUnitsNeverStopTheNextKeyFrame) {
    struct Step {
        std::string what;
        Bytes data;
        // The picture's size when one must come; else any picture or decodeFailed will do.
        std::optional<std::pair<int, int>> size;
    };
    // The steps run in order on one decoder with ids 1 to 7. A step with a size must give exactly
    // one picture of that size; the damaged steps may give a picture or throw decodeFailed, but
    // nothing else.
    const std::vector<Step> steps = {
        {"a key frame of 48x32", flatKeyFrame(3, 2), std::pair{48, 32}},
        {"a key frame back at 16x16", kKeyFrame, std::pair{16, 16}},
        {"the P frame after it", kNextFrame, std::pair{16, 16}},
        {"a key frame cut inside its slice", Bytes(kKeyFrame.begin(), kKeyFrame.begin() + 120),
         std::nullopt},
        {"a slice cut after 3 of its 6 macroblocks", flatKeyFrame(3, 2, 3), std::nullopt},
        {"slices that do not parse",
         {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x41, 0x12, 0x34},
         std::nullopt},
        {"a key frame of 32x16 after them", flatKeyFrame(2, 1), std::pair{32, 16}},
    };
    VideoDecoder decoder;
    Decoded decoded;
    decoder.setOnDecoded(decoded.sink());
    std::uint64_t id = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t before = decoded.pictures.size();
        try {
            // Pre-increment so the id of a picture can be matched to the step that produced it.
            decoder.decode(step.data, ++id);
        } catch (const VideoDecoder::DecoderError& error) {
            // Throwing is allowed only where no size is required, and then only as decodeFailed.
            EXPECT_FALSE(step.size) << error.what();
            EXPECT_EQ(error.kind(), Case::decodeFailed);
        }
        // Even pictures made from damaged input must have a buffer of exactly stride * height
        // bytes.
        for (std::size_t i = before; i < decoded.pictures.size(); ++i) {
            const auto& picture = *decoded.pictures[i];
            EXPECT_EQ(picture.bytes.size(), static_cast<std::size_t>(picture.stride) *
                                                static_cast<std::size_t>(picture.height));
        }
        if (step.size) {
            ASSERT_EQ(decoded.pictures.size(), before + 1);
            EXPECT_EQ(decoded.pictures.back()->width, step.size->first);
            EXPECT_EQ(decoded.pictures.back()->height, step.size->second);
            EXPECT_EQ(decoded.ids.back(), id);
        }
    }
}

TEST(VideoDecoderTest, APictureLargerThanAnyScreenIsRefusedBeforeItIsMade) {
    VideoDecoder decoder;
    Decoded decoded;
    decoder.setOnDecoded(decoded.sink());
    // 8208 x 8192: parameter sets and the start of a slice are all it takes to be asked for it.
    expectError(decoder, flatKeyFrame(513, 512, 4), Case::decodeFailed);
    EXPECT_TRUE(decoded.pictures.empty());
    // After the refusal, an ordinary 16x16 key frame still decodes to one picture.
    decoder.decode(kKeyFrame, 1);
    ASSERT_EQ(decoded.pictures.size(), 1u);
    EXPECT_EQ(decoded.pictures[0]->width, 16);
}

}  // namespace
}  // namespace harrowlin::sdk
