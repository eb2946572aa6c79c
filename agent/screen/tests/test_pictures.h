#pragma once

// Test pictures for the encoder and the streamer, and the measure used to compare a decoded
// picture with its original.

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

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
        std::uint8_t* row = picture->data() + static_cast<std::ptrdiff_t>(y) * picture->stride();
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
// reference's size, over all of it or over the rectangle at (left, top) of width x height (clipped
// to the picture); infinity when they are equal there.
inline double psnr(const PixelBuffer& reference, const std::uint8_t* other, int otherStride,
                   int left = 0, int top = 0, int width = -1, int height = -1) {
    if (width < 0) width = reference.width;
    if (height < 0) height = reference.height;
    const int right = std::min(reference.width, left + width);
    const int bottom = std::min(reference.height, top + height);
    left = std::max(0, left);
    top = std::max(0, top);
    double squares = 0;
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t* a =
            reference.data() + static_cast<std::ptrdiff_t>(y) * reference.stride();
        const std::uint8_t* b = other + static_cast<std::ptrdiff_t>(y) * otherStride;
        for (int x = left * 4; x < right * 4; ++x) {
            if (x % 4 == 3) continue;
            const double d = static_cast<double>(a[x]) - static_cast<double>(b[x]);
            squares += d * d;
        }
    }
    const double mse = squares / (3.0 * (right - left) * (bottom - top));
    if (mse == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The pixel at (x, y) of a whole picture as 0xRRGGBB.
inline std::uint32_t rgbAt(const PixelBuffer& picture, int x, int y) {
    const std::uint8_t* p =
        picture.data() + static_cast<std::ptrdiff_t>(y) * picture.stride() + x * 4;
    return static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// The whole picture that a source's pictures add up to, as a consumer keeps it: a whole picture
// replaces it, a partial one is laid over it.
class Canvas {
  public:
    void apply(const PixelBuffer& picture) {
        if (!picture.partial || !whole_ || whole_->width != picture.width ||
            whole_->height != picture.height)
            whole_ = PixelBuffer::make(picture.width, picture.height);
        for (const PixelBuffer::Tile& tile : picture.tiles) {
            for (int row = 0; row < tile.height; ++row)
                std::memcpy(whole_->data() +
                                static_cast<std::ptrdiff_t>(tile.y + row) * whole_->stride() +
                                tile.x * 4,
                            tile.data + static_cast<std::ptrdiff_t>(row) * tile.stride,
                            static_cast<std::size_t>(tile.width) * 4);
        }
    }
    // A copy of the picture so far.
    std::shared_ptr<PixelBuffer> snapshot() const {
        auto copy = PixelBuffer::make(whole_->width, whole_->height);
        std::memcpy(
            copy->data(), whole_->data(),
            static_cast<std::size_t>(whole_->stride()) * static_cast<std::size_t>(whole_->height));
        return copy;
    }
    const PixelBuffer& picture() const { return *whole_; }

  private:
    std::shared_ptr<PixelBuffer> whole_;
};

// What the screen should show: the same fills as drawn on it, and a square cursor.
class ScreenModel {
  public:
    ScreenModel(int width, int height) : picture_(PixelBuffer::make(width, height)) {}

    void fill(int x, int y, int width, int height, std::uint32_t rgb) {
        for (int row = std::max(0, y); row < std::min(picture_->height, y + height); ++row)
            for (int column = std::max(0, x); column < std::min(picture_->width, x + width);
                 ++column) {
                std::uint8_t* p = picture_->data() +
                                  static_cast<std::ptrdiff_t>(row) * picture_->stride() +
                                  column * 4;
                p[0] = static_cast<std::uint8_t>(rgb);
                p[1] = static_cast<std::uint8_t>(rgb >> 8);
                p[2] = static_cast<std::uint8_t>(rgb >> 16);
            }
    }
    void setCursor(int x, int y, int size, std::uint32_t rgb) { cursor_ = {x, y, size, rgb}; }

    // The screen as captured: the drawing with the cursor over it.
    std::shared_ptr<PixelBuffer> withCursor() const {
        ScreenModel copy(*this);
        copy.picture_ = PixelBuffer::make(picture_->width, picture_->height);
        std::memcpy(copy.picture_->data(), picture_->data(),
                    static_cast<std::size_t>(picture_->stride()) *
                        static_cast<std::size_t>(picture_->height));
        if (cursor_.size > 0)
            copy.fill(cursor_.x, cursor_.y, cursor_.size, cursor_.size, cursor_.rgb);
        return copy.picture_;
    }

  private:
    struct Cursor {
        int x = 0, y = 0, size = 0;
        std::uint32_t rgb = 0;
    };
    std::shared_ptr<PixelBuffer> picture_;
    Cursor cursor_;
};

// The picture as the best 4:2:0 stream would show it: converted to I420 and back. Where a colour
// edge falls inside a chroma sample (an odd coordinate), both sides take a share of each other's
// colour, which no encoder can avoid.
inline std::shared_ptr<PixelBuffer> throughI420(const PixelBuffer& picture) {
    const int w = picture.width, h = picture.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h),
        u(static_cast<std::size_t>(cw) * ch), v(u.size());
    libyuv::ARGBToI420(picture.data(), picture.stride(), y.data(), w, u.data(), cw, v.data(), cw, w,
                       h);
    auto back = PixelBuffer::make(w, h);
    libyuv::I420ToARGB(y.data(), w, u.data(), cw, v.data(), cw, back->data(), back->stride(), w, h);
    return back;
}

// How many pixels of two pictures of one size differ in R, G or B.
inline int differingPixels(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width != b.width || a.height != b.height) return a.width * a.height;
    int count = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) count += (rgbAt(a, x, y) != rgbAt(b, x, y)) ? 1 : 0;
    return count;
}

}  // namespace harrowlin::agent::testing
