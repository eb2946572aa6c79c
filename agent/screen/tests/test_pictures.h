#pragma once

// Test pictures for the encoder and the streamer, and the measure used to compare a decoded
// picture with its original.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "harrowlin/screen/pixel_buffer.h"

namespace harrowlin::agent::testing {

// Eight vertical colour bars over the top two thirds and, below, rows of small black-on-white
// "glyphs" (a fixed pattern of 1-3 pixel strokes), the kind of detail that text brings. `seed`
// shifts the glyph pattern so that successive pictures differ.
inline std::shared_ptr<PixelBuffer> colourBars(int width, int height, int seed = 0) {
    static constexpr std::uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0},
                                                 {0, 255, 0},     {255, 0, 255}, {0, 0, 255},
                                                 {255, 0, 0},     {0, 0, 0}};
    auto picture = PixelBuffer::make(width, height);
    const int barsEnd = height * 2 / 3;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row =
            picture->bytes.data() + static_cast<std::ptrdiff_t>(y) * picture->stride;
        for (int x = 0; x < width; ++x) {
            std::uint8_t r, g, b;
            if (y < barsEnd) {
                const auto* bar = kBars[std::min(7, x * 8 / std::max(width, 1))];
                r = bar[0], g = bar[1], b = bar[2];
            } else {
                // 6x10 glyph cells with 1-pixel strokes chosen by a small hash of the cell.
                const int cx = (x + seed * 6) / 6, cy = y / 10, gx = (x + seed * 6) % 6,
                          gy = y % 10;
                const unsigned h = static_cast<unsigned>(cx * 7919 + cy * 104729) * 2654435761u;
                const bool stroke = gx < 5 && gy > 1 && gy < 9 &&
                                    (((h >> (gx + 3)) & 1) ? gy == 2 + static_cast<int>(h % 6)
                                                           : gx == static_cast<int>(h % 5));
                r = g = b = stroke ? 0 : 255;
            }
            row[x * 4 + 0] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
            row[x * 4 + 3] = 255;
        }
    }
    return picture;
}

// Peak signal-to-noise ratio in dB over the R, G and B bytes of two BGRA pictures of the
// reference's size; infinity when they are equal.
inline double psnr(const PixelBuffer& reference, const std::uint8_t* other, int otherStride) {
    double squares = 0;
    for (int y = 0; y < reference.height; ++y) {
        const std::uint8_t* a =
            reference.bytes.data() + static_cast<std::ptrdiff_t>(y) * reference.stride;
        const std::uint8_t* b = other + static_cast<std::ptrdiff_t>(y) * otherStride;
        for (int x = 0; x < reference.width * 4; ++x) {
            if (x % 4 == 3) continue;
            const double d = static_cast<double>(a[x]) - static_cast<double>(b[x]);
            squares += d * d;
        }
    }
    const double mse = squares / (3.0 * reference.width * reference.height);
    if (mse == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace harrowlin::agent::testing
