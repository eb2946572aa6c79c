#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::agent::image_codec {

enum class ImageFormat { png, jpeg, bmp };

// The format of encoded image bytes by their signature; nothing for anything else.
std::optional<ImageFormat> sniff(std::span<const std::uint8_t> data);

// Decoded pixels, rows from the top, 8 bits per channel: RGB (3 channels) or RGBA (4).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 4;
    std::vector<std::uint8_t> pixels;

    bool operator==(const Image&) const = default;
};

// Images larger than this many pixels are refused, so that a small file announcing a huge image
// cannot make us allocate gigabytes.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

// The pixels of a PNG, JPEG or BMP image; nothing when the bytes are not one that decodes whole.
std::optional<Image> decode(std::span<const std::uint8_t> data);

// The image as PNG.
protocol::Bytes encodePng(const Image& image);

// PNG bytes of any image that decodes: a PNG as it stands, other formats re-encoded. Nothing when
// the bytes are not a readable image.
std::optional<protocol::Bytes> toPng(std::span<const std::uint8_t> data);

}  // namespace harrowlin::agent::image_codec
