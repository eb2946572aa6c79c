#pragma once

// A small media-channel client for tests: sends a ticket frame and reads media frame records.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/testing/loopback_socket.h"

namespace harrowlin::testing {

class RawMediaClient : public LoopbackSocket {
  public:
    using LoopbackSocket::LoopbackSocket;

    void sendTicket(const std::string& ticket) {
        writeRaw(protocol::FrameCodec::encode(
            std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size())));
    }

    // The next record; nothing when the agent closed the connection. Throws on time-out.
    std::optional<protocol::MediaFrame> receiveFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return receiveDecoded(decoder_, ready_, timeout);
    }

  private:
    protocol::MediaFrameDecoder decoder_;
    std::deque<protocol::MediaFrame> ready_;
};

}  // namespace harrowlin::testing
