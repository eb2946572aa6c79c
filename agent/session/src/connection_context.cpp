/*
 * Handles each frame of one client connection. Authentication comes first, then the connection's
 * own media-ticket and terminal requests; everything else goes through the shared dispatcher. The
 * dispatcher counts this connection only once it is authenticated, and the destructor undoes that
 * count. Input and stream holds are noted around dispatched requests and released when all
 * sessions close.
 */
#include "harrowlin/session/connection_context.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames, once inlined here, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "harrowlin/router/agent_errors.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/session/media_ticket_store.h"

namespace harrowlin::agent {

namespace errors = agent_errors;
using protocol::Envelope;
using protocol::MessageID;
using protocol::MessageType;
using protocol::Payload;

namespace {

Envelope errorReply(const MessageID& requestID, protocol::ProtocolError error) {
    return Envelope::response(requestID, Payload::error(std::move(error)));
}

}  // namespace

ConnectionContext::ConnectionContext(std::shared_ptr<Dispatcher> dispatcher,
                                     std::optional<Authenticator> authenticator,
                                     std::shared_ptr<MediaTicketStore> mediaTickets,
                                     Outbound outbound, std::string peer,
                                     asio::any_io_executor terminalExecutor,
                                     std::shared_ptr<const OutputBacklog> terminalBacklog)
    : dispatcher_(std::move(dispatcher)),
      mediaTickets_(std::move(mediaTickets)),
      authentication_(std::move(authenticator), std::move(peer)),
      terminals_(std::move(outbound), std::move(terminalExecutor), std::move(terminalBacklog)) {
    // A connection without an authenticator is authenticated from the start, so it is counted
    // here.
    countOnceAuthenticated();
}

ConnectionContext::~ConnectionContext() {
    // Only a connection that was counted leaves the count, which keeps arrivals and departures
    // paired.
    if (counted_) dispatcher_->clientLeft();
}

void ConnectionContext::countOnceAuthenticated() {
    // counted_ prevents a second count, since this runs after every authentication reply.
    if (counted_ || !authentication_.authenticated()) return;
    counted_ = true;
    dispatcher_->clientArrived();
}

asio::awaitable<std::optional<Envelope>> ConnectionContext::process(protocol::Bytes data) {
    std::optional<Envelope> decoded;
    try {
        decoded = protocol::decodeEnvelope(data);
    } catch (const protocol::DecodingError&) {
        // An undecodable frame has no request ID to answer, so the error goes out under a newly
        // generated ID.
        co_return Envelope{protocol::AgentProtocolVersion::current, MessageID::generate(),
                           std::nullopt, Payload::error(errors::frameDecodeFailed())};
    }
    Envelope& envelope = *decoded;
    const MessageID& id = envelope.id;

    if (auto reply = authentication_.answer(envelope)) {
        // Any authentication reply may have just authenticated the connection, so the count is
        // checked after each one.
        countOnceAuthenticated();
        co_return reply;
    }
    if (!authentication_.authenticated())
        co_return errorReply(id, errors::authenticationRequired());

    // The connection's own requests; every other one goes to the dispatcher.
    const MessageType type = envelope.payload.messageType();
    if (type == MessageType::mediaTicket) {
        if (!mediaTickets_) co_return errorReply(id, errors::mediaChannelNotAvailable());
        co_return Envelope::response(id, Payload::mediaTicketResult({mediaTickets_->issue()}));
    }
    if (ConnectionTerminals::routes(type))
        co_return co_await terminals_.handle(std::move(envelope));

    // The request is noted before dispatch so that a stream start takes its hold ahead of the
    // request; the mode is read before the envelope is moved away.
    holds_.noteRequest(envelope.payload, *dispatcher_);
    const auto streamMode = ConnectionHolds::streamMode(envelope.payload);
    auto reply = co_await dispatcher_->handle(std::move(envelope));
    holds_.noteReply(streamMode, reply, *dispatcher_);
    co_return reply;
}

void ConnectionContext::closeSession(const std::string& id) {
    terminals_.close(id);
}

void ConnectionContext::closeAllSessions() {
    terminals_.closeAll();
    // Release marks the holds as released, so no later request or reply takes or gives back a
    // hold.
    holds_.release(*dispatcher_);
}

void ConnectionContext::terminalBacklogDrained() {
    terminals_.backlogDrained();
}

}  // namespace harrowlin::agent
