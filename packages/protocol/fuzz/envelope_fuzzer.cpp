// Arbitrary bytes as an envelope: decoding either fails with DecodingError or gives an envelope
// that encodes and decodes back to itself.

#include <cstdlib>

#include "harrowlin/protocol/envelope.h"

using namespace harrowlin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Envelope> envelope;
    try {
        envelope = decodeEnvelope(std::span<const std::uint8_t>(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    const Bytes encoded = encodeEnvelope(*envelope);
    if (decodeEnvelope(encoded) != *envelope) std::abort();
    return 0;
}
