#pragma once

#include <cstdint>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::sdk {

// A decoded picture in 32-bit BGRA (bytes B, G, R, A per pixel), rows `stride` bytes apart.
// Filled once by the decoder, then only read.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;
    protocol::Bytes bytes;  // stride * height

    bool operator==(const PixelBuffer&) const = default;
};

}  // namespace harrowlin::sdk
