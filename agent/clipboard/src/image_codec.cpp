#include "harrowlin/clipboard/image_codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace harrowlin::agent::image_codec {
namespace {

bool sizeAllowed(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxPixels;
}

std::optional<Image> decodePng(std::span<const std::uint8_t> data) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
    if (!sizeAllowed(png.width, png.height)) {
        png_image_free(&png);
        return std::nullopt;
    }
    Image image;
    image.width = png.width;
    image.height = png.height;
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    image.channels = alpha ? 4 : 3;
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

std::optional<Image> decodeJpeg(std::span<const std::uint8_t> data) {
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    if (!handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height, &subsampling,
                            &colorspace) != 0 ||
        width <= 0 || height <= 0 ||
        !sizeAllowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return std::nullopt;
    Image image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.channels = 3;
    image.pixels.resize(std::size_t{image.width} * image.height * 3);
    // Warnings (a slightly damaged stream) still give a picture; only errors refuse it.
    if (tjDecompress2(handle.get(), data.data(), data.size(), image.pixels.data(), width, 0, height,
                      TJPF_RGB, TJFLAG_ACCURATEDCT) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING)
        return std::nullopt;
    return image;
}

// --- BMP -------------------------------------------------------------------------------------

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// One channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 0;

    explicit Channel(std::uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        max = (std::uint64_t{1} << std::popcount(m)) - 1;
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (mask == 0) return 0;
        return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    }
};

std::optional<Image> decodeBmp(std::span<const std::uint8_t> d) {
    constexpr std::size_t h = 14;  // the file header; the bitmap header follows
    if (d.size() < h + 16) return std::nullopt;
    const std::uint32_t dataOffset = le32(&d[10]);
    const std::uint32_t headerSize = le32(&d[h]);
    std::int64_t width = 0, height = 0;
    std::uint32_t bpp = 0, compression = 0, paletteCount = 0;
    std::size_t paletteEntry = 4, paletteAt = 0;
    std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    bool haveMasks = false;

    if (headerSize == 12) {  // the old OS/2 header
        width = le16(&d[h + 4]);
        height = le16(&d[h + 6]);
        bpp = le16(&d[h + 10]);
        paletteEntry = 3;
        paletteAt = h + 12;
    } else if (headerSize >= 40 && headerSize <= d.size() - h) {
        width = static_cast<std::int32_t>(le32(&d[h + 4]));
        height = static_cast<std::int32_t>(le32(&d[h + 8]));
        if (le16(&d[h + 12]) != 1) return std::nullopt;
        bpp = le16(&d[h + 14]);
        compression = le32(&d[h + 16]);
        paletteCount = le32(&d[h + 32]);
        paletteAt = h + headerSize;
        if (compression == 3 || compression == 6) {  // BI_BITFIELDS, BI_ALPHABITFIELDS
            const std::size_t count = compression == 6 ? 4 : 3;
            if (h + 40 + 4 * count > d.size()) return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) masks[i] = le32(&d[h + 40 + 4 * i]);
            if (headerSize >= 56) masks[3] = le32(&d[h + 52]);
            if (headerSize == 40) paletteAt += 4 * count;  // the masks follow the short header
            haveMasks = true;
        } else if (compression != 0) {
            return std::nullopt;  // run-length and embedded JPEG/PNG bitmaps are not read
        }
    } else {
        return std::nullopt;
    }

    const bool topDown = height < 0;
    if (topDown) height = -height;
    if (width <= 0 ||
        !sizeAllowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return std::nullopt;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return std::nullopt;
    if (haveMasks && bpp != 16 && bpp != 32) return std::nullopt;

    std::vector<std::uint8_t> palette;  // RGB triples
    if (bpp <= 8) {
        const std::uint32_t full = 1u << bpp;
        const std::uint32_t count = paletteCount == 0 || paletteCount > full ? full : paletteCount;
        if (paletteAt > d.size() || std::size_t{count} * paletteEntry > d.size() - paletteAt)
            return std::nullopt;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = &d[paletteAt + i * paletteEntry];
            palette.insert(palette.end(), {entry[2], entry[1], entry[0]});
        }
        palette.resize(std::size_t{full} * 3, 0);  // indices beyond the table are black
    }
    if (!haveMasks && bpp == 16) {
        masks[0] = 0x7c00;
        masks[1] = 0x03e0;
        masks[2] = 0x001f;
        haveMasks = true;
    }

    const std::uint64_t w = static_cast<std::uint64_t>(width),
                        rows = static_cast<std::uint64_t>(height);
    const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
    if (dataOffset > d.size() || stride * rows > d.size() - dataOffset) return std::nullopt;

    Image image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(rows);
    image.channels = 4;
    image.pixels.resize(w * rows * 4);
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
    bool anyAlpha = false;
    for (std::uint64_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = d.data() + dataOffset + stride * (topDown ? y : rows - 1 - y);
        std::uint8_t* out = image.pixels.data() + y * w * 4;
        for (std::uint64_t x = 0; x < w; ++x, out += 4) {
            std::uint8_t r = 0, g = 0, b = 0, a = 255;
            if (bpp <= 8) {
                const std::uint64_t bit = x * bpp;
                const std::uint32_t index =
                    (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                r = palette[index * 3];
                g = palette[index * 3 + 1];
                b = palette[index * 3 + 2];
            } else if (bpp == 24) {
                b = row[x * 3];
                g = row[x * 3 + 1];
                r = row[x * 3 + 2];
            } else if (haveMasks) {
                const std::uint32_t pixel =
                    bpp == 16 ? std::uint32_t{le16(row + x * 2)} : le32(row + x * 4);
                r = red(pixel);
                g = green(pixel);
                b = blue(pixel);
                if (alpha.mask != 0) {
                    a = alpha(pixel);
                    anyAlpha = true;
                }
            } else {  // 32 bits without masks: blue, green, red and a fourth byte
                b = row[x * 4];
                g = row[x * 4 + 1];
                r = row[x * 4 + 2];
                a = row[x * 4 + 3];
                anyAlpha = anyAlpha || a != 0;
            }
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out[3] = a;
        }
    }
    // Most writers leave the fourth byte of 32-bit pixels at zero: then it is padding, not alpha.
    if (bpp == 32 && masks[3] == 0 && !anyAlpha)
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

}  // namespace

std::optional<ImageFormat> sniff(std::span<const std::uint8_t> d) {
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (d.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), d.begin()))
        return ImageFormat::png;
    if (d.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return ImageFormat::jpeg;
    if (d.size() >= 2 && d[0] == 'B' && d[1] == 'M') return ImageFormat::bmp;
    return std::nullopt;
}

std::optional<Image> decode(std::span<const std::uint8_t> data) {
    const auto format = sniff(data);
    if (!format) return std::nullopt;
    switch (*format) {
        case ImageFormat::png:
            return decodePng(data);
        case ImageFormat::jpeg:
            return decodeJpeg(data);
        case ImageFormat::bmp:
            return decodeBmp(data);
    }
    return std::nullopt;
}

protocol::Bytes encodePng(const Image& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // Room for the worst case (stored, uncompressed) so that the image is compressed only once.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    protocol::Bytes out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("png_image_write_to_memory: ") + png.message);
    out.resize(size);
    return out;
}

std::optional<protocol::Bytes> toPng(std::span<const std::uint8_t> data) {
    const auto image = decode(data);
    if (!image) return std::nullopt;
    if (sniff(data) == ImageFormat::png) return protocol::Bytes(data.begin(), data.end());
    return encodePng(*image);
}

}  // namespace harrowlin::agent::image_codec
