#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace harrowlin::agent {

// One screen image in 32-bit BGRA (bytes B, G, R, A per pixel; X11's BGRX), or the parts of one
// that changed. Its producer fills it once; after that it is shared read-only between threads.
//
// The pixels lie in tiles: one tile covering the whole picture or, in a partial picture, only the
// rectangles that changed since the producer's previous picture; the rest of a partial picture is
// as it was, and its consumer keeps that. Partial tiles start at even coordinates and have even
// sides except at the picture's edge, so that they map onto whole 4:2:0 chroma samples.
//
// The tiles' memory belongs to `storage`: the picture's own bytes, or memory that its producer
// lends (a capture's shared memory segment, which goes back to the capture when the last holder
// lets the picture go). A consumer that keeps pixels past its use of the picture copies them.
struct PixelBuffer {
    struct Tile {
        int x = 0;  // where the tile lies in the picture
        int y = 0;
        int width = 0;
        int height = 0;
        std::uint8_t* data = nullptr;  // the tile's first pixel; rows `stride` bytes apart
        int stride = 0;
    };

    int width = 0;
    int height = 0;
    std::vector<Tile> tiles;
    bool partial = false;
    // Asks the encoder to make this picture a key frame (the producer read it whole).
    bool keyFrame = false;
    std::shared_ptr<void> storage;

    // The first pixel and row pitch of a whole picture (its one tile).
    std::uint8_t* data() const { return tiles.empty() ? nullptr : tiles.front().data; }
    int stride() const { return tiles.empty() ? 0 : tiles.front().stride; }

    // A zero-filled whole picture of that size with its own bytes, rows packed.
    static std::shared_ptr<PixelBuffer> make(int width, int height) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(
            static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height), 0);
        auto buffer = std::make_shared<PixelBuffer>();
        buffer->width = width;
        buffer->height = height;
        buffer->tiles.push_back({0, 0, width, height, bytes->data(), width * 4});
        buffer->storage = std::move(bytes);
        return buffer;
    }
};

}  // namespace harrowlin::agent
