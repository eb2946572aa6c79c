/*
 * Decodes PNG, JPEG and BMP bytes into 8-bit RGB or RGBA pixels and encodes pixels back into PNG.
 * decode picks a decoder by sniff's signature test. PNG and JPEG go through libpng's simplified
 * API and TurboJPEG; BMP is read here: readBmpLayout parses and bounds the headers, readBmpPalette
 * builds a padded colour table, and convertBmpRow turns each stored row into RGBA. Each decoder
 * calls sizeAllowed before it allocates pixels, refusing a zero side or more than kMaxPixels
 * pixels. toPng decodes first, so only bytes that decode whole give PNG: PNG input comes back
 * unchanged, and anything else is re-encoded by encodePng.
 */
#include "harrowlin/clipboard/image_codec.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace harrowlin::agent::image_codec {
namespace {

bool sizeAllowed(std::uint64_t width, std::uint64_t height) {
    // Both sides are 32-bit values widened to 64 bits, so the product cannot wrap before it is
    // compared with the limit.
    return width > 0 && height > 0 && width * height <= kMaxPixels;
}

std::optional<Image> decodePng(std::span<const std::uint8_t> data) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Only the header is read here, so an oversized image is refused before any pixel memory is
    // allocated.
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return std::nullopt;
    if (!sizeAllowed(png.width, png.height)) {
        png_image_free(&png);
        return std::nullopt;
    }
    Image image;
    image.width = png.width;
    image.height = png.height;
    const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Asking for plain RGB or RGBA makes libpng convert palettes, grey and 16-bit channels to
    // 8-bit RGB(A). Alpha is kept only when the source has it.
    png.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    image.channels = alpha ? 4 : 3;
    // With a row stride of 0 in the call below, rows are packed, so the buffer holds exactly width
    // * height * channels bytes.
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

std::optional<Image> decodeJpeg(std::span<const std::uint8_t> data) {
    // The handle is destroyed by tjDestroy on every return path.
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    if (!handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // The header gives the size first, so the limit is checked before the buffer is sized.
    if (tjDecompressHeader3(handle.get(), data.data(), data.size(), &width, &height, &subsampling,
                            &colorspace) != 0 ||
        width <= 0 || height <= 0 ||
        !sizeAllowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return std::nullopt;
    Image image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.channels = 3;
    // JPEG output is always RGB; a pitch of 0 below means packed rows of width * 3 bytes.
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
    // The top byte is widened to unsigned 32 bits before its shift by 24; shifted as an int, a
    // byte of 0x80 or more would overflow.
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

    // A zero mask leaves shift and max at 0, and operator() then returns 0 without dividing.
    explicit Channel(std::uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        max = (std::uint64_t{1} << std::popcount(m)) - 1;
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (mask == 0) return 0;
        // Scales the field to 0-255 by value * 255 / max. For example, mask 0x1f gives shift 0 and
        // max 31, so a field of 16 becomes 16 * 255 / 31 = 131.
        return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    }
};

constexpr std::size_t kBmpFileHeaderSize = 14;  // the bitmap header follows it

// What the headers say about a bitmap's layout.
struct BmpLayout {
    // Offset of the pixel rows from the start of the file, taken from the file header.
    std::uint32_t dataOffset = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // True when the header's height was negative; height is then stored as its absolute value.
    bool topDown = false;
    std::uint32_t bitsPerPixel = 0;
    std::uint32_t paletteCount = 0;  // 0: as many entries as the depth allows
    std::size_t paletteOffset = 0;
    std::size_t paletteEntrySize = 4;
    std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    bool haveMasks = false;
};

// Reads the bitmap header (the old OS/2 one or the later ones) and checks the geometry and
// depth; nullopt for anything this reader does not take.
std::optional<BmpLayout> readBmpLayout(std::span<const std::uint8_t> data) {
    constexpr std::size_t at = kBmpFileHeaderSize;
    // 16 bytes past the file header covers every field the 12-byte header reads, and the header
    // size itself.
    if (data.size() < at + 16) return std::nullopt;
    BmpLayout layout;
    layout.dataOffset = le32(&data[10]);
    const std::uint32_t headerSize = le32(&data[at]);

    // This header has 16-bit unsigned sides, no compression field, and 3-byte palette entries.
    if (headerSize == 12) {  // the old OS/2 header
        layout.width = le16(&data[at + 4]);
        layout.height = le16(&data[at + 6]);
        layout.bitsPerPixel = le16(&data[at + 10]);
        layout.paletteEntrySize = 3;
        layout.paletteOffset = at + 12;
    } else if (headerSize >= 40 && headerSize <= data.size() - at) {
        layout.width = static_cast<std::int32_t>(le32(&data[at + 4]));
        layout.height = static_cast<std::int32_t>(le32(&data[at + 8]));
        if (le16(&data[at + 12]) != 1) return std::nullopt;  // planes
        layout.bitsPerPixel = le16(&data[at + 14]);
        const std::uint32_t compression = le32(&data[at + 16]);
        layout.paletteCount = le32(&data[at + 32]);
        layout.paletteOffset = at + headerSize;
        if (compression == 3 || compression == 6) {  // BI_BITFIELDS, BI_ALPHABITFIELDS
            const std::size_t count = compression == 6 ? 4 : 3;
            // For headers of 52 bytes or more, the masks lie inside the header, which is already
            // bounded. Only the short header needs this check.
            if (at + 40 + 4 * count > data.size()) return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) layout.masks[i] = le32(&data[at + 40 + 4 * i]);
            if (headerSize >= 56) layout.masks[3] = le32(&data[at + 52]);
            // The masks follow the short header.
            if (headerSize == 40) layout.paletteOffset += 4 * count;
            layout.haveMasks = true;
        } else if (compression != 0) {
            return std::nullopt;  // run-length and embedded JPEG/PNG bitmaps are not read
        }
    } else {
        return std::nullopt;
    }

    layout.topDown = layout.height < 0;
    // Height is held as int64, so negating the most negative 32-bit height cannot overflow.
    if (layout.topDown) layout.height = -layout.height;
    if (layout.width <= 0 || !sizeAllowed(static_cast<std::uint64_t>(layout.width),
                                          static_cast<std::uint64_t>(layout.height)))
        return std::nullopt;
    const std::uint32_t bpp = layout.bitsPerPixel;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return std::nullopt;
    // Bit-field masks apply only to 16- and 32-bit pixels; masks with any other depth refuse the
    // file.
    if (layout.haveMasks && bpp != 16 && bpp != 32) return std::nullopt;
    return layout;
}

// The colour table of an indexed bitmap as RGB triples, padded with black to the full depth
// so that any index reads a colour; nullopt when the table runs past the data.
std::optional<std::vector<std::uint8_t>> readBmpPalette(std::span<const std::uint8_t> data,
                                                        const BmpLayout& layout) {
    // bitsPerPixel is at most 8 here, so full is at most 256.
    const std::uint32_t full = 1u << layout.bitsPerPixel;
    const std::uint32_t count =
        layout.paletteCount == 0 || layout.paletteCount > full ? full : layout.paletteCount;
    if (layout.paletteOffset > data.size() ||
        std::size_t{count} * layout.paletteEntrySize > data.size() - layout.paletteOffset)
        return std::nullopt;
    std::vector<std::uint8_t> palette;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = &data[layout.paletteOffset + i * layout.paletteEntrySize];
        // Entries are stored blue, green, red; for 4-byte entries the fourth byte is skipped.
        palette.insert(palette.end(), {entry[2], entry[1], entry[0]});
    }
    // Indices beyond the stored entries read black, so any index a pixel holds stays inside the
    // vector.
    palette.resize(std::size_t{full} * 3, 0);
    return palette;
}

// Converts one stored row to RGBA; returns whether a pixel carried alpha.
bool convertBmpRow(const BmpLayout& layout, const std::vector<std::uint8_t>& palette,
                   const Channel (&channels)[4], const std::uint8_t* row, std::uint64_t width,
                   std::uint8_t* out) {
    const std::uint32_t bpp = layout.bitsPerPixel;
    const Channel& alphaChannel = channels[3];
    bool anyAlpha = false;
    for (std::uint64_t x = 0; x < width; ++x, out += 4) {
        std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
        if (bpp <= 8) {
            const std::uint64_t bit = x * bpp;
            // Pixels are packed from the high bits of each byte. At 4 bits, x = 0 shifts by 4 to
            // get the high nibble and x = 1 shifts by 0 to get the low nibble.
            const std::uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
            red = palette[index * 3];
            green = palette[index * 3 + 1];
            blue = palette[index * 3 + 2];
        } else if (bpp == 24) {
            blue = row[x * 3];
            green = row[x * 3 + 1];
            red = row[x * 3 + 2];
        } else if (layout.haveMasks) {
            // 16-bit pixels without masks reach this branch too, because decodeBmp fills in
            // default masks for them.
            const std::uint32_t pixel =
                bpp == 16 ? std::uint32_t{le16(row + x * 2)} : le32(row + x * 4);
            red = channels[0](pixel);
            green = channels[1](pixel);
            blue = channels[2](pixel);
            if (alphaChannel.mask != 0) {
                alpha = alphaChannel(pixel);
                anyAlpha = true;
            }
        } else {  // 32 bits without masks: blue, green, red and a fourth byte
            blue = row[x * 4];
            green = row[x * 4 + 1];
            red = row[x * 4 + 2];
            alpha = row[x * 4 + 3];
            // Records whether any fourth byte is non-zero, so decodeBmp can tell real alpha from
            // padding.
            anyAlpha = anyAlpha || alpha != 0;
        }
        out[0] = red;
        out[1] = green;
        out[2] = blue;
        out[3] = alpha;
    }
    return anyAlpha;
}

std::optional<Image> decodeBmp(std::span<const std::uint8_t> data) {
    auto layout = readBmpLayout(data);
    if (!layout) return std::nullopt;
    const std::uint32_t bpp = layout->bitsPerPixel;

    std::vector<std::uint8_t> palette;  // RGB triples
    if (bpp <= 8) {
        auto table = readBmpPalette(data, *layout);
        if (!table) return std::nullopt;
        palette = std::move(*table);
    }
    // This must run before the Channel objects are built, so that 16-bit rows go through the mask
    // branch of convertBmpRow.
    if (!layout->haveMasks && bpp == 16) {  // 16 bits without masks are 5-5-5
        layout->masks[0] = 0x7c00;
        layout->masks[1] = 0x03e0;
        layout->masks[2] = 0x001f;
        layout->haveMasks = true;
    }

    const auto width = static_cast<std::uint64_t>(layout->width);
    const auto height = static_cast<std::uint64_t>(layout->height);
    // Bits are rounded up to whole 32-bit words. For example, width 3 at 24 bits gives (72 + 31) /
    // 32 * 4 = 12 bytes per row.
    const std::uint64_t stride = (width * bpp + 31) / 32 * 4;  // rows are padded to 4 bytes
    // Checks that every row lies inside the data before any row is read. Subtracting only after
    // the offset check keeps the right-hand side from wrapping.
    if (layout->dataOffset > data.size() || stride * height > data.size() - layout->dataOffset)
        return std::nullopt;

    Image image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.channels = 4;
    // Output is always RGBA, whatever the depth, so it fits the Image invariant of 4 channels.
    image.pixels.resize(width * height * 4);
    const Channel channels[4] = {Channel(layout->masks[0]), Channel(layout->masks[1]),
                                 Channel(layout->masks[2]), Channel(layout->masks[3])};
    bool anyAlpha = false;
    for (std::uint64_t y = 0; y < height; ++y) {
        // Rows are stored bottom-up unless the height was negative.
        const std::uint64_t stored = layout->topDown ? y : height - 1 - y;
        // The row is chosen by stored position, while output row y is always counted from the top.
        const std::uint8_t* row = data.data() + layout->dataOffset + stride * stored;
        if (convertBmpRow(*layout, palette, channels, row, width,
                          image.pixels.data() + y * width * 4))
            anyAlpha = true;
    }
    // Most writers leave the fourth byte of 32-bit pixels at zero: then it is padding, not alpha.
    if (bpp == 32 && layout->masks[3] == 0 && !anyAlpha)
        for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    return image;
}

}  // namespace

std::optional<ImageFormat> sniff(std::span<const std::uint8_t> d) {
    // PNG is tested first, then JPEG and BMP. Each test checks the length before it compares
    // bytes, so short input is never read past its end.
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (d.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), d.begin()))
        return ImageFormat::png;
    if (d.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return ImageFormat::jpeg;
    if (d.size() >= 2 && d[0] == 'B' && d[1] == 'M') return ImageFormat::bmp;
    return std::nullopt;
}

// Returns the decoder's result unchanged; bytes with no known signature give nothing without any
// parsing.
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
    // Row stride 0 expects packed rows, matching what the decoders produce. Failure throws rather
    // than returning nothing.
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
        throw std::runtime_error(std::string("png_image_write_to_memory: ") + png.message);
    out.resize(size);
    return out;
}

std::optional<protocol::Bytes> toPng(std::span<const std::uint8_t> data) {
    const auto image = decode(data);
    if (!image) return std::nullopt;
    // Checked after decoding, so a PNG is passed through only when it decodes whole. Its bytes
    // then decode to the same picture again.
    if (sniff(data) == ImageFormat::png) return protocol::Bytes(data.begin(), data.end());
    return encodePng(*image);
}

}  // namespace harrowlin::agent::image_codec
