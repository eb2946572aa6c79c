#pragma once

// The input side of a control connection: its byte stream cut into frames, held to the frame
// limits before and after authentication.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/framing.h"

namespace harrowlin::agent {

// Cuts the chunks read from a control connection into frames. A frame that announces more than
// frameLimit ends the stream at once (oversized()). Before authentication the smaller limit holds:
// the start of the unfinished frame is kept so that its announced length can be checked once the
// frames of the chunk have been processed, which gives a frame sent right behind a successful
// "auth.complete" the larger limit. An idle connection keeps no large buffer.
// Not thread-safe: the connection's reader owns it.
class ControlFrameReader {
  public:
    ControlFrameReader(std::uint32_t unauthenticatedFrameLimit, std::uint32_t frameLimit);

    // The frames that `chunk` completes, in order; none once oversized(). The chunk is not held
    // on to: its buffer may be reused at once. authenticated: whether the connection is
    // authenticated before these frames are processed.
    std::vector<protocol::Bytes> push(std::span<const std::uint8_t> chunk, bool authenticated);

    // A frame announced more than frameLimit.
    bool oversized() const { return decoder_.oversized(); }

    // Whether the unfinished frame announces more than unauthenticatedFrameLimit. Asked after
    // the frames of the last chunk were processed, while the connection is still not
    // authenticated.
    bool unfinishedAboveUnauthenticatedLimit() const;

  private:
    const std::uint32_t unauthenticatedFrameLimit_;
    const std::uint32_t frameLimit_;
    protocol::FrameDecoder decoder_;
    // The first (up to 4) bytes of the unfinished frame, kept before authentication.
    protocol::Bytes unfinishedStart_;
};

}  // namespace harrowlin::agent
