/*
 * Tracks what one connection holds in the shared input and screen, using two atomic flags. The
 * expected order for each request is: noteRequest() before dispatch, streamMode() read before the
 * payload is moved away, then noteReply() with the dispatcher's answer. release() runs when the
 * connection ends.
 */
#include "connection_holds.h"

#include "harrowlin/router/dispatcher.h"

namespace harrowlin::agent {

void ConnectionHolds::noteRequest(const protocol::Payload& payload) {
    if (auto* key = payload.getIf<protocol::KeyCommand>();
        key && key->action == protocol::KeyAction::down) {
        pressedInput_ = true;
    }
    if (auto* button = payload.getIf<protocol::MouseButtonCommand>(); button && button->down) {
        pressedInput_ = true;
    }
}

std::optional<protocol::CaptureMode> ConnectionHolds::streamMode(const protocol::Payload& payload) {
    const auto* capture = payload.getIf<protocol::CaptureFrameRequest>();
    return capture ? std::optional(capture->mode) : std::nullopt;
}

void ConnectionHolds::noteReply(std::optional<protocol::CaptureMode> streamMode,
                                const protocol::Envelope& reply, Dispatcher& dispatcher) {
    // The stream this connection started runs no longer than someone could watch it.
    if (streamMode && reply.payload.messageType() == protocol::MessageType::ack) {
        const bool started = *streamMode == protocol::CaptureMode::startStream;
        // Only a change calls the dispatcher. For example, start, start, stop calls
        // holdStream(true) once and holdStream(false) once.
        if (holdsStream_.exchange(started) != started) dispatcher.holdStream(started);
    }
}

// Each flag is swapped to false, so a repeated release makes no dispatcher calls.
void ConnectionHolds::release(Dispatcher& dispatcher) {
    if (pressedInput_.exchange(false)) dispatcher.releaseHeldInput();
    if (holdsStream_.exchange(false)) dispatcher.holdStream(false);
}

}  // namespace harrowlin::agent
