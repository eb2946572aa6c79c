/*
 * Frames envelopes and hands them to a write queue that keeps one write in flight, while a shared
 * backlog counts bytes handed over but not yet written. Replies go through push(), which counts
 * them and reports an overflow of maxQueuedBytes through failed(). Terminal output is counted
 * earlier by handOver() and queued through pushHandedOver() regardless of the bounds. written()
 * subtracts each finished frame and signals backlogDrained when the pause ends.
 */
#include "control_output.h"

#include <stdexcept>
#include <string>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/router/agent_errors.h"

namespace harrowlin::agent {

// The backlog pauses above terminalOutputPauseBytes and resumes at half of it: with 1,000,000 it
// pauses above that and resumes at 500,000.
ControlOutput::ControlOutput(asio::ip::tcp::socket& socket, const ControlServerLimits& limits,
                             const AgentLog& log, Handlers handlers)
    : limits_(limits),
      log_(log),
      handlers_(std::move(handlers)),
      backlog_(std::make_shared<OutputBacklog>(limits.terminalOutputPauseBytes,
                                               limits.terminalOutputPauseBytes / 2)),
      queue_(socket,
             [this](const boost::system::error_code& ec, std::size_t size) { written(ec, size); },
             {.maxBytes = limits.maxQueuedBytes, .overflow = net::Overflow::close}) {}

OutgoingFrame ControlOutput::frame(const protocol::Envelope& envelope) {
    auto payload = protocol::encodeEnvelope(envelope);
    // The length prefix cannot state more, so an oversized payload is refused here rather than
    // framed wrongly.
    if (payload.size() > protocol::FrameCodec::maxPayloadLength) {
        throw std::length_error("a reply of " + std::to_string(payload.size()) +
                                " bytes is above the frame limit of " +
                                std::to_string(protocol::FrameCodec::maxPayloadLength) + " bytes");
    }
    return OutgoingFrame::lengthPrefixed(std::move(payload));
}

void ControlOutput::pushHandedOver(OutgoingFrame frame) {
    queue_.pushPastBounds(std::move(frame));
}

void ControlOutput::push(OutgoingFrame frame) {
    if (closed_) return;
    backlog_->add(frame.size());
    if (queue_.push(std::move(frame)) == net::Pushed::overflowed) {
        log_.debug("control connection closed: too much output waiting for the peer");
        handlers_.failed();
    }
}

void ControlOutput::sendReply(const protocol::Envelope& reply) {
    try {
        push(frame(reply));
        return;
    } catch (const std::exception& e) {
        log_.error("control connection: reply cannot be sent: " + std::string(e.what()));
        // Without a correlation ID no request waits for this reply, so logging is all that is
        // left.
        if (!reply.correlationID) return;
        auto error = protocol::Envelope::response(
            *reply.correlationID, protocol::Payload::error(agent_errors::internal(e.what())));
        push(frame(error));
    }
}

asio::awaitable<void> ControlOutput::drained(std::size_t limit) {
    return queue_.drained(limit);
}

bool ControlOutput::stalled(std::chrono::steady_clock::duration timeout) const {
    // lastProgress moves with every partial write, so a slow peer that still takes bytes is not
    // counted as stalled.
    return queue_.writing() && std::chrono::steady_clock::now() - queue_.lastProgress() >= timeout;
}

void ControlOutput::close() {
    closed_ = true;
    queue_.close();
}

void ControlOutput::written(const boost::system::error_code& ec, std::size_t size) {
    if (ec) {
        // After close() the connection is already ending, so a write error is not reported again.
        if (!closed_) handlers_.failed();
        return;
    }
    if (backlog_->remove(size)) handlers_.backlogDrained();
}

}  // namespace harrowlin::agent
