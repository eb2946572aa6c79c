#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace harrowlin::agent {

// One screen image in 32-bit BGRA (bytes B, G, R, A per pixel; X11's BGRX), rows `stride` bytes
// apart. Its producer fills it once; after that it is shared read-only between threads.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<std::uint8_t> bytes;  // stride * height

    // A zero-filled image of that size with rows packed (stride = width * 4).
    static std::shared_ptr<PixelBuffer> make(int width, int height) {
        auto buffer = std::make_shared<PixelBuffer>();
        buffer->width = width;
        buffer->height = height;
        buffer->stride = width * 4;
        buffer->bytes.assign(static_cast<std::size_t>(buffer->stride) * static_cast<std::size_t>(height), 0);
        return buffer;
    }
};

}  // namespace harrowlin::agent
