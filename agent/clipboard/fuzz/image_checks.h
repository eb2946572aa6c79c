#pragma once

// What every image that another X client offers must give: a picture of the size it claims, or
// nothing; and, once decoded, a PNG that reads back as the same picture.

#include <cstdlib>

#include "harrowlin/clipboard/image_codec.h"

namespace harrowlin::agent::image_codec {

inline void checkImage(std::span<const std::uint8_t> data) {
    const auto check = [](bool condition) {
        if (!condition) std::abort();
    };
    const std::optional<Image> image = decode(data);
    const std::optional<protocol::Bytes> png = toPng(data);
    check(image.has_value() == png.has_value());
    if (!image) return;
    check(image->width > 0 && image->height > 0);
    check(std::uint64_t{image->width} * image->height <= kMaxPixels);
    check(image->channels == 3 || image->channels == 4);
    check(image->pixels.size() == std::size_t{image->width} * image->height * image->channels);
    check(sniff(*png) == ImageFormat::png);
    check(decode(*png) == image);
}

}  // namespace harrowlin::agent::image_codec
