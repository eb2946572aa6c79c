// Arbitrary bytes as an image another X client offers (PNG, JPEG or BMP by their signature),
// through the decoding behind "any readable image to PNG".

#include "image_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harrowlin::agent::image_codec::checkImage({data, size});
    return 0;
}
