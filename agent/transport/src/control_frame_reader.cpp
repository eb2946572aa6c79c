#include "control_frame_reader.h"

#include <algorithm>

#include "harrowlin/protocol/big_endian.h"

namespace harrowlin::agent {

namespace {

// A chunk above this leaves a buffer that an idle connection should not keep.
constexpr std::size_t kLargeChunk = 4096;

// Updates `start` to the first bytes (at most 4) of the frame held unfinished after `chunk`: the
// last `held` bytes of the stream.
void trackUnfinishedStart(protocol::Bytes& start, std::span<const std::uint8_t> chunk,
                          std::size_t held) {
    if (held == 0) {
        start.clear();
    } else if (held <= chunk.size()) {
        const auto first = chunk.end() - static_cast<std::ptrdiff_t>(held);
        start.assign(first, first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(held, 4)));
    } else if (start.size() < 4) {
        // The frame began in an earlier chunk with fewer than 4 bytes.
        const std::size_t more = std::min(4 - start.size(), chunk.size());
        start.insert(start.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(more));
    }
}

}  // namespace

ControlFrameReader::ControlFrameReader(std::uint32_t unauthenticatedFrameLimit,
                                       std::uint32_t frameLimit)
    : unauthenticatedFrameLimit_(unauthenticatedFrameLimit),
      frameLimit_(frameLimit),
      decoder_(frameLimit) {}

std::vector<protocol::Bytes> ControlFrameReader::push(std::span<const std::uint8_t> chunk,
                                                      bool authenticated) {
    auto frames = decoder_.push(chunk);
    if (decoder_.oversized()) return {};
    if (!authenticated) trackUnfinishedStart(unfinishedStart_, chunk, decoder_.bufferedByteCount());
    if (chunk.size() > kLargeChunk && decoder_.bufferedByteCount() == 0) {
        decoder_ = protocol::FrameDecoder(frameLimit_);
    }
    return frames;
}

bool ControlFrameReader::unfinishedAboveUnauthenticatedLimit() const {
    return unfinishedStart_.size() == 4 &&
           protocol::big_endian::readUInt32(unfinishedStart_.data()) > unauthenticatedFrameLimit_;
}

}  // namespace harrowlin::agent
