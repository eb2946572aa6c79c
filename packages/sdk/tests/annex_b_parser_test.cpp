/*
 * Tests for AnnexBParser. nalUnits splits an Annex B byte stream at 3- and 4-byte start codes and
 * returns the units without their start codes. type reads the NAL type from the low five bits of a
 * unit's first byte. toAVCC joins units, each preceded by a 4-byte big-endian length. The nalUnits
 * test runs a table of cases, each named so a failure shows which input broke.
 */
#include "harrowlin/sdk/annex_b_parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace harrowlin::sdk {
namespace {

using protocol::Bytes;

TEST(AnnexBParserTest, NalUnits) {
    struct Case {
        const char* what;
        Bytes data;
        std::vector<Bytes> units;
    };
    // Bytes before the first start code, and empty units between adjacent start codes, are not
    // returned; a trailing 0,0 is kept as data, and 0,0,0,1 after a unit ends it at {0x41}, not
    // {0x41,0}.
    const std::vector<Case> cases = {
        {"4- and 3-byte start codes",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
         {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}}},
        {"leading bytes dropped", {0xAA, 0xBB, 0, 0, 1, 0x65}, {{0x65}}},
        {"no start code", {0x65, 0x66, 0x67}, {}},
        {"empty", {}, {}},
        {"two start codes in a row", {0, 0, 0, 1, 0, 0, 0, 1, 0x41}, {{0x41}}},
        {"start code at the very end closes the unit",
         {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1},
         {{0x41, 0x9A}}},
        {"start code cut off at the end stays data", {0, 0, 1, 0x41, 0, 0}, {{0x41, 0, 0}}},
        {"a 4-byte code is not a zero byte then a 3-byte code",
         {0, 0, 1, 0x41, 0, 0, 0, 1, 0x65},
         {{0x41}, {0x65}}},
        {"only a start code", {0, 0, 0, 1}, {}},
    };
    // The case's name is streamed into the failure message.
    for (const auto& c : cases) EXPECT_EQ(AnnexBParser::nalUnits(c.data), c.units) << c.what;
}

TEST(AnnexBParserTest, TypeIsTheLowFiveBits) {
    EXPECT_EQ(AnnexBParser::type(Bytes{0x65, 0x88}), AnnexBParser::NALType::idr);
    EXPECT_EQ(AnnexBParser::type(Bytes{0x67}), AnnexBParser::NALType::sps);
    EXPECT_EQ(AnnexBParser::type(Bytes{0x68}), AnnexBParser::NALType::pps);
    EXPECT_EQ(AnnexBParser::type(Bytes{0x41}), AnnexBParser::NALType::nonIDR);
    // 0xFF & 0x1F is 31, which has no named constant but still comes back as a number.
    EXPECT_EQ(AnnexBParser::type(Bytes{0xFF}), 31);
    // A unit with no first byte has no type, so the result is nullopt.
    EXPECT_EQ(AnnexBParser::type(Bytes{}), std::nullopt);
}

TEST(AnnexBParserTest, ToAVCCPrefixesBigEndianLengths) {
    EXPECT_EQ(AnnexBParser::toAVCC({{0x67, 0xAA}, {0x68}}),
              (Bytes{0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 1, 0x68}));
    EXPECT_EQ(AnnexBParser::toAVCC({}), Bytes{});
    // 0x10203 bytes make the length prefix 00 01 02 03, so each of the four bytes is checked in
    // big-endian order.
    const Bytes big(0x10203, 0x41);
    const Bytes avcc = AnnexBParser::toAVCC({big});
    ASSERT_EQ(avcc.size(), big.size() + 4);
    EXPECT_EQ(Bytes(avcc.begin(), avcc.begin() + 4), (Bytes{0, 1, 2, 3}));
}

}  // namespace
}  // namespace harrowlin::sdk
