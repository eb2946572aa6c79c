/*
 * Tests image_codec: sniffing PNG and JPEG, decoding PNG, JPEG and several BMP layouts into an
 * Image of width, height, channel count and packed pixels, and converting to PNG with toPng.
 * Inputs are built here so that every expected pixel is known: a deterministic gradient, JPEG
 * through TurboJPEG, and BMP files assembled byte by byte. Malformed or unsupported input must
 * give an empty result from both decode and toPng.
 */
#include "harrowlin/clipboard/image_codec.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace harrowlin::agent {
namespace {

using image_codec::Image;
using image_codec::ImageFormat;

// Rows run top to bottom, pixels left to right, with channels interleaved. Red grows by 17 per
// column, green by 29 per row and blue by 7 per step of x + y; with four channels, alpha falls
// from 255 by one per column. Values wrap at 256, e.g. y = 9 gives green 261 - 256 = 5.
Image gradient(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    Image image{width, height, channels, {}};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            image.pixels.push_back(static_cast<std::uint8_t>(x * 17));
            image.pixels.push_back(static_cast<std::uint8_t>(y * 29));
            image.pixels.push_back(static_cast<std::uint8_t>((x + y) * 7));
            if (channels == 4) image.pixels.push_back(static_cast<std::uint8_t>(255 - x));
        }
    return image;
}

// Compresses a three-channel image with TurboJPEG at the given quality, with full-resolution
// chroma (4:4:4); pitch 0 has the library take rows as width * 3 bytes. The output buffer belongs
// to the library, so it is copied and then released with tjFree.
protocol::Bytes jpegOf(const Image& rgb, int quality) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(
        tjCompress2(handle, rgb.pixels.data(), static_cast<int>(rgb.width), 0,
                    static_cast<int>(rgb.height), TJPF_RGB, &out, &size, TJSAMP_444, quality, 0),
        0);
    protocol::Bytes bytes(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

// Appends lowest byte first, the little-endian order BMP fields use: 40 becomes 28 00 00 00.
void put32(protocol::Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(protocol::Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A BMP file with a 40-byte header: pixel rows as given (already padded), bottom-up unless the
// height is negative; masks (for compression 3) and palette entries (BGRx) follow the header.
protocol::Bytes bmp(std::int32_t width, std::int32_t height, std::uint16_t bpp,
                    std::uint32_t compression, const std::vector<std::uint32_t>& extra,
                    const protocol::Bytes& rows) {
    // The 14-byte file header holds the signature, total size, a reserved zero and the offset of
    // the pixel data.
    protocol::Bytes b{'B', 'M'};
    // Pixel data follows the 14-byte file header, the 40-byte info header and four bytes per mask
    // or palette entry; three masks give 14 + 40 + 12 = 66.
    const std::uint32_t offset = 14 + 40 + 4 * static_cast<std::uint32_t>(extra.size());
    put32(b, offset + static_cast<std::uint32_t>(rows.size()));
    put32(b, 0);
    put32(b, offset);
    put32(b, 40);
    put32(b, static_cast<std::uint32_t>(width));
    put32(b, static_cast<std::uint32_t>(height));
    put16(b, 1);
    put16(b, bpp);
    put32(b, compression);
    put32(b, static_cast<std::uint32_t>(rows.size()));
    put32(b, 2835);
    put32(b, 2835);
    // The palette colour count is written only for uncompressed images of at most 8 bits;
    // bit-field masks are not counted here.
    put32(b, compression == 0 && bpp <= 8 ? static_cast<std::uint32_t>(extra.size()) : 0);
    put32(b, 0);
    for (auto v : extra) put32(b, v);
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

// Three- and four-channel PNGs decode to exactly the image they were made from, and toPng returns
// PNG input byte for byte.
TEST(ImageCodecTest, PngRoundTripsAndIsPassedThroughAsItStands) {
    for (std::uint32_t channels : {3u, 4u}) {
        const Image image = gradient(13, 7, channels);
        const auto png = image_codec::encodePng(image);
        EXPECT_EQ(image_codec::sniff(png), ImageFormat::png);
        EXPECT_EQ(image_codec::decode(png), image);
        EXPECT_EQ(image_codec::toPng(png), png);
    }
}

// JPEG is lossy even at quality 100, so each channel may differ by up to 8 after conversion to PNG
// and back.
TEST(ImageCodecTest, JpegBecomesPngOfTheSamePicture) {
    const Image image = gradient(16, 16, 3);
    const auto jpeg = jpegOf(image, 100);
    EXPECT_EQ(image_codec::sniff(jpeg), ImageFormat::jpeg);
    const auto png = image_codec::toPng(jpeg);
    ASSERT_TRUE(png);
    const auto decoded = image_codec::decode(*png);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->width, 16u);
    ASSERT_EQ(decoded->height, 16u);
    ASSERT_EQ(decoded->channels, 3u);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        ASSERT_NEAR(decoded->pixels[i], image.pixels[i], 8) << i;
}

// Every case stores the same picture. BMP keeps pixels as blue, green, red, with rows padded to a
// multiple of four bytes, so each 24-bit row of 6 bytes gets 2 zero bytes. In the 16-bit case red
// is 0x7c00, stored 00 7c. In the bit-field case the fourth byte 9 is ignored, and alpha still
// comes out 255.
TEST(ImageCodecTest, BmpVariantsDecode) {
    // 2 x 2 pixels: top row red, green; bottom row blue, white.
    const Image expected{
        2, 2, 4, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}};
    struct Case {
        const char* what;
        protocol::Bytes file;
    };
    const Case cases[] = {
        {"24-bit bottom-up",
         bmp(2, 2, 24, 0, {}, {255, 0, 0, 255, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0})},
        {"32-bit top-down, fourth byte zero",
         bmp(2, -2, 32, 0, {}, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0})},
        {"32-bit bit fields", bmp(2, -2, 32, 3, {0x00ff0000, 0x0000ff00, 0x000000ff},
                                  {0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9, 255, 255, 255, 9})},
        {"16-bit 5-5-5", bmp(2, -2, 16, 0, {}, {0x00, 0x7c, 0xe0, 0x03, 0x1f, 0x00, 0xff, 0x7f})},
        {"8-bit palette", bmp(2, -2, 8, 0, {0x00ff0000, 0x0000ff00, 0x000000ff, 0x00ffffff},
                              {0, 1, 0, 0, 2, 3, 0, 0})},
        {"1-bit palette",
         bmp(2, 2, 1, 0, {0x00ff0000, 0x00ffffff}, {0x40, 0, 0, 0, 0x00, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        auto decoded = image_codec::decode(c.file);
        // Palette entries such as 0x00ff0000 are stored 00 00 ff 00, i.e. blue 0, green 0, red
        // 255. The bottom-up first row byte 0x40 (0100 0000) selects entries 0 and 1, red and
        // white, for the bottom row. This picture differs from expected, so only decoding is
        // checked.
        if (std::string_view(c.what) == "1-bit palette") {
            // Two colours only: the top row red, red; the bottom row red, white.
            ASSERT_TRUE(decoded) << c.what;
            EXPECT_EQ(decoded->pixels,
                      (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                                 255, 255, 255, 255}));
            continue;
        }
        EXPECT_EQ(decoded, expected) << c.what;
        const auto png = image_codec::toPng(c.file);
        ASSERT_TRUE(png) << c.what;
        EXPECT_EQ(image_codec::decode(*png), expected) << c.what;
    }
}

// Both decode and toPng must return nothing for every case, and the index in the failure message
// shows which case failed.
TEST(ImageCodecTest, WhatIsNotAReadableImageGivesNothing) {
    const auto png = image_codec::encodePng(gradient(8, 8, 4));
    const auto jpeg = jpegOf(gradient(8, 8, 3), 90);
    const protocol::Bytes text{'h', 'e', 'l', 'l', 'o'};
    std::vector<protocol::Bytes> cases = {
        {},
        text,
        protocol::Bytes(png.begin(), png.begin() + png.size() / 2),
        protocol::Bytes(jpeg.begin(), jpeg.begin() + 20),
        bmp(2, 2, 24, 0, {}, {1, 2, 3}),                // rows cut short
        bmp(1 << 20, 1 << 20, 24, 0, {}, {}),           // announces a huge picture
        bmp(2, 2, 24, 1, {}, protocol::Bytes(16, 0)),   // run-length coded
        bmp(-2, 2, 24, 0, {}, protocol::Bytes(16, 0)),  // negative width
        protocol::Bytes{'B', 'M', 0, 0},                // header cut short
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(image_codec::decode(cases[i])) << i;
        EXPECT_FALSE(image_codec::toPng(cases[i])) << i;
    }
}

}  // namespace
}  // namespace harrowlin::agent
