#pragma once

#include <boost/asio/awaitable.hpp>

#include "harrowlin/protocol/screen_messages.h"

namespace harrowlin::agent {

// What the request dispatcher asks of the screen stream ("screen.capture_frame").
class ScreenStreamController {
  public:
    virtual ~ScreenStreamController() = default;

    // Starts the stream the request describes, stopping any running one first. Throws when
    // capture cannot start.
    virtual boost::asio::awaitable<void> startStream(protocol::CaptureFrameRequest request) = 0;
    // Stops the running stream, if any.
    virtual boost::asio::awaitable<void> stopStream() = 0;
};

}  // namespace harrowlin::agent
