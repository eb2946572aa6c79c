/*
 * Tracks what one connection holds on the shared dispatcher: pressed keys or mouse buttons, and
 * the screen stream. noteRequest takes a stream hold on a start request, noteReply gives it back
 * after a failed start or an acknowledged stop, and release drops both at once. State changes
 * under the mutex, and dispatcher calls are made after the lock is let go.
 */
#include "harrowlin/session/connection_holds.h"

#include <utility>

#include "harrowlin/router/dispatcher.h"

namespace harrowlin::agent {

void ConnectionHolds::noteRequest(const protocol::Payload& payload, Dispatcher& dispatcher) {
    const auto* key = payload.getIf<protocol::KeyCommand>();
    const auto* button = payload.getIf<protocol::MouseButtonCommand>();
    const bool presses =
        (key && key->action == protocol::KeyAction::down) || (button && button->down);
    const auto mode = streamMode(payload);
    bool holdNow = false;
    {
        std::lock_guard lock(mutex_);
        if (presses) pressedInput_ = true;
        if (mode == protocol::CaptureMode::startStream && !released_) {
            // A start while a hold is already held takes no second hold; heldBeforeStart_ records
            // this so that a failed repeat start keeps the earlier hold.
            heldBeforeStart_ = holdsStream_;
            holdNow = !holdsStream_;
            holdsStream_ = true;
        }
    }
    // Posted to the dispatcher before the request itself reaches it, so counted first.
    if (holdNow) dispatcher.holdStream(true);
}

std::optional<protocol::CaptureMode> ConnectionHolds::streamMode(const protocol::Payload& payload) {
    const auto* capture = payload.getIf<protocol::CaptureFrameRequest>();
    return capture ? std::optional(capture->mode) : std::nullopt;
}

void ConnectionHolds::noteReply(std::optional<protocol::CaptureMode> streamMode,
                                const protocol::Envelope& reply, Dispatcher& dispatcher) {
    if (!streamMode) return;
    const bool acknowledged = reply.payload.messageType() == protocol::MessageType::ack;
    bool letGo = false;
    {
        std::lock_guard lock(mutex_);
        // After release, or with no hold, a reply has nothing to give back.
        if (released_ || !holdsStream_) return;
        if (*streamMode == protocol::CaptureMode::startStream) {
            // A failed start runs no stream of this connection's: the hold its request took goes.
            letGo = !acknowledged && !heldBeforeStart_;
        } else if (*streamMode == protocol::CaptureMode::stopStream) {
            // Only an acknowledged stop ends the hold; a failed stop leaves the stream held.
            letGo = acknowledged;
        }
        if (letGo) holdsStream_ = false;
    }
    if (letGo) dispatcher.holdStream(false);
}

void ConnectionHolds::release(Dispatcher& dispatcher) {
    bool pressed = false;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        pressed = std::exchange(pressedInput_, false);
        held = std::exchange(holdsStream_, false);
    }
    if (pressed) dispatcher.releaseHeldInput();
    if (held) dispatcher.holdStream(false);
}

}  // namespace harrowlin::agent
