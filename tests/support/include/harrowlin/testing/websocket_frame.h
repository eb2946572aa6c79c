#pragma once

// WebSocket frames written by hand, for tests and benchmarks that send exactly what a peer would,
// fragments and unfinished messages included.

#include <cstdint>
#include <string>

namespace harrowlin::testing {

// A client's frame header, masked with a mask of zeros so that the payload goes as it is: the
// first byte (FIN and opcode) as given, announcing `length` bytes of payload.
inline std::string maskedFrameHeader(std::uint8_t finAndOpcode, std::uint64_t length) {
    std::string header = {static_cast<char>(finAndOpcode)};
    if (length < 126) {
        header += static_cast<char>(0x80 | length);
    } else {
        header += '\xff';
        for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
    }
    return header + std::string(4, '\0');
}

}  // namespace harrowlin::testing
