#pragma once

#include <atomic>
#include <optional>

#include "harrowlin/protocol/envelope.h"

namespace harrowlin::agent {

class Dispatcher;

// What one connection holds in the agent's shared input and screen: keys and buttons it pressed,
// the screen stream it started. Released when the connection ends, so a client that goes away
// mid-press or mid-stream leaves nothing behind. Any thread.
class ConnectionHolds {
  public:
    // Notes a request before the dispatcher handles it: a key or button pressed.
    void noteRequest(const protocol::Payload& payload);
    // The stream mode a request asks for, when it is a capture request.
    static std::optional<protocol::CaptureMode> streamMode(const protocol::Payload& payload);
    // Notes the dispatcher's reply to a request that asked for streamMode: an acknowledged start
    // holds the stream, an acknowledged stop lets it go.
    void noteReply(std::optional<protocol::CaptureMode> streamMode, const protocol::Envelope& reply,
                   Dispatcher& dispatcher);
    // Releases the keys and buttons held pressed, when this connection pressed any, and the stream
    // it holds.
    void release(Dispatcher& dispatcher);

  private:
    std::atomic<bool> pressedInput_{false};  // a key or button went down through this connection
    std::atomic<bool> holdsStream_{false};   // this connection started the screen stream
};

}  // namespace harrowlin::agent
