// Arbitrary bytes behind a BMP signature, so that every input reaches the own BMP reader, with
// the same checks as for any image.

#include <vector>

#include "image_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bmp{'B', 'M'};
    bmp.insert(bmp.end(), data, data + size);
    harrowlin::agent::image_codec::checkImage(bmp);
    return 0;
}
