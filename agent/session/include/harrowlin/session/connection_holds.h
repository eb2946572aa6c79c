#pragma once

#include <mutex>
#include <optional>

#include "harrowlin/protocol/envelope.h"

namespace harrowlin::agent {

class Dispatcher;

// What one connection holds in the agent's shared input and screen: keys and buttons it pressed,
// the screen stream it started. Released when the connection ends, so a client that goes away
// mid-press or mid-stream leaves nothing behind. Any thread.
class ConnectionHolds {
  public:
    // Notes a request before the dispatcher handles it: a key or button pressed; a stream start
    // holds the stream from here, so that the grace of an earlier stream cannot end while it
    // starts.
    void noteRequest(const protocol::Payload& payload, Dispatcher& dispatcher);
    // The stream mode a request asks for, when it is a capture request.
    static std::optional<protocol::CaptureMode> streamMode(const protocol::Payload& payload);
    // Notes the dispatcher's reply to a request that asked for streamMode: a start that failed
    // gives back the hold its request took, an acknowledged stop lets the stream go.
    void noteReply(std::optional<protocol::CaptureMode> streamMode, const protocol::Envelope& reply,
                   Dispatcher& dispatcher);
    // Releases the keys and buttons held pressed, when this connection pressed any, and the stream
    // it holds. Nothing is held again afterwards: a start that acknowledges later holds nothing.
    void release(Dispatcher& dispatcher);

  private:
    std::mutex mutex_;              // guards the fields below; never held across a call out
    bool pressedInput_ = false;     // a key or button went down through this connection
    bool holdsStream_ = false;      // this connection started the screen stream, or starts it
    bool heldBeforeStart_ = false;  // it held the stream already when its last start came in
    bool released_ = false;         // the connection ended
};

}  // namespace harrowlin::agent
