/*
 * Serves one connection's frames: each frame is decoded into an envelope, handshake messages are
 * answered here, and everything else is refused until the connection is authenticated. After that,
 * media tickets and terminal requests are served from the connection's own terminal set, and every
 * other request goes to the dispatcher. Terminal output, and the reply to a terminal open, leave
 * through the outbound callback rather than as process()'s result. The context also records
 * whether this connection pressed keys or buttons and whether it started the screen stream, so
 * that closeAllSessions() can hand both back to the dispatcher.
 */
#include "harrowlin/transport/connection_context.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames, once inlined here, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>

#include "harrowlin/core/user_environment.h"
#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/router/agent_errors.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/transport/media_ticket_store.h"

namespace harrowlin::agent {

namespace errors = agent_errors;
using protocol::Envelope;
using protocol::MessageID;
using protocol::MessageType;
using protocol::Payload;

namespace {

// Bytes of random challenge issued on each authBegin.
constexpr std::size_t kNonceByteCount = 32;

// The error carries the request's id, so the client can match it to what it sent.
Envelope errorReply(const MessageID& requestID, protocol::ProtocolError error) {
    return Envelope::response(requestID, Payload::error(std::move(error)));
}

}  // namespace

// Without an authenticator the connection starts authenticated and never needs the handshake.
// Terminal output is wrapped as request envelopes, unasked for, and shares the outbound queue with
// the replies.
ConnectionContext::ConnectionContext(std::shared_ptr<Dispatcher> dispatcher,
                                     std::optional<Authenticator> authenticator,
                                     std::shared_ptr<MediaTicketStore> mediaTickets,
                                     Outbound outbound, std::string peer,
                                     asio::any_io_executor terminalExecutor,
                                     std::shared_ptr<const OutputBacklog> terminalBacklog)
    : dispatcher_(std::move(dispatcher)),
      authenticator_(std::move(authenticator)),
      mediaTickets_(std::move(mediaTickets)),
      peer_(std::move(peer)),
      terminalExecutor_(std::move(terminalExecutor)),
      outbound_(std::move(outbound)),
      authenticated_(!authenticator_),
      // What the sessions print and how they end goes to the peer unasked.
      terminals_([outbound = outbound_](
                     Payload payload) { outbound(Envelope::request(std::move(payload))); },
                 std::move(terminalBacklog)) {}

ConnectionContext::~ConnectionContext() = default;

// Returns the reply to send, or nothing when there is none to send now: input, resize, and a
// terminal open whose reply already went out through outbound.
asio::awaitable<std::optional<Envelope>> ConnectionContext::process(protocol::Bytes data) {
    std::optional<Envelope> decoded;
    try {
        decoded = protocol::decodeEnvelope(data);
    } catch (const protocol::DecodingError&) {
        // An undecodable frame has no request id to answer, so the error goes out under a fresh id
        // with no correlation.
        co_return Envelope{protocol::AgentProtocolVersion::current, MessageID::generate(),
                           std::nullopt, Payload::error(errors::frameDecodeFailed())};
    }
    Envelope& envelope = *decoded;
    const MessageID& id = envelope.id;

    // Handshake messages and server-only events are answered before the authentication check, so
    // an unauthenticated client can still complete the handshake.
    if (auto reply = answerAuthentication(envelope)) co_return reply;
    if (!authenticated_) co_return errorReply(id, errors::authenticationRequired());

    // The connection's own requests; every other one goes to the dispatcher.
    switch (envelope.payload.messageType()) {
        case MessageType::mediaTicket:
            if (!mediaTickets_) co_return errorReply(id, errors::mediaChannelNotAvailable());
            co_return Envelope::response(id, Payload::mediaTicketResult({mediaTickets_->issue()}));
        case MessageType::terminalOpen: {
            auto request = envelope.payload.get<protocol::TerminalOpenRequest>();
            co_return co_await openTerminal(std::move(request), id);
        }
        // Input and resize are fire-and-forget: they get no reply.
        case MessageType::terminalInput: {
            auto input = envelope.payload.get<protocol::TerminalInput>();
            terminals_.input(input.sessionId, std::move(input.data));
            co_return std::nullopt;
        }
        case MessageType::terminalResize: {
            const auto& resize = envelope.payload.get<protocol::TerminalResize>();
            terminals_.resize(resize.sessionId, resize.cols, resize.rows);
            co_return std::nullopt;
        }
        case MessageType::terminalClose:
            terminals_.close(envelope.payload.get<protocol::TerminalCloseRequest>().sessionId);
            co_return Envelope::response(id, Payload::ack({}));
        default:
            break;
    }
    // A press is recorded even if the dispatcher later fails the request.
    notePressedInput(envelope.payload);
    // The capture mode is read here because the envelope is moved into the dispatcher on the next
    // step.
    const auto* capture = envelope.payload.getIf<protocol::CaptureFrameRequest>();
    const std::optional<protocol::CaptureMode> streamMode =
        capture ? std::optional(capture->mode) : std::nullopt;
    auto reply = co_await dispatcher_->handle(std::move(envelope));
    // The stream this connection started runs no longer than someone could watch it.
    if (streamMode && reply.payload.messageType() == MessageType::ack) {
        const bool started = *streamMode == protocol::CaptureMode::startStream;
        // Only a change reaches the dispatcher. For example, start, start, stop from one
        // connection calls holdStream(true) once and holdStream(false) once.
        if (holdsStream_.exchange(started) != started) dispatcher_->holdStream(started);
    }
    co_return reply;
}

// Returns nothing for ordinary requests, so that process() goes on to handle them.
std::optional<Envelope> ConnectionContext::answerAuthentication(const Envelope& envelope) {
    const MessageID& id = envelope.id;
    switch (envelope.payload.messageType()) {
        case MessageType::authBegin:
            // A new authBegin replaces the previous nonce, so authComplete must answer the latest
            // challenge.
            nonce_ = protocol::AuthCrypto::randomNonce(kNonceByteCount);
            return Envelope::response(id, Payload::authChallenge({*nonce_}));
        case MessageType::authComplete: {
            // An authComplete with no challenge outstanding, or on a connection without an
            // authenticator, is refused.
            if (!authenticator_ || !nonce_) return errorReply(id, errors::noChallengeIssued());
            const auto& mac = envelope.payload.get<protocol::AuthComplete>().mac;
            if (!authenticator_->verify(*nonce_, mac)) {
                log_.info("authentication failed from " + peer_);
                return errorReply(id, errors::invalidCredentials());
            }
            authenticated_ = true;
            log_.info("client authenticated from " + peer_);
            return Envelope::response(id, Payload::ack({}));
        }
        // These types are sent only by the agent; a client that sends one is refused, whether or
        // not it is authenticated.
        case MessageType::terminalOpened:
        case MessageType::terminalOutput:
        case MessageType::terminalExit:
        case MessageType::mediaTicketResult:
            return errorReply(id, errors::serverOnlyEvent());
        default:
            return std::nullopt;
    }
}

// Only presses set the flag and nothing here clears it, so one press is enough for
// closeAllSessions() to release held input.
void ConnectionContext::notePressedInput(const Payload& payload) {
    if (auto* key = payload.getIf<protocol::KeyCommand>();
        key && key->action == protocol::KeyAction::down) {
        pressedInput_ = true;
    }
    if (auto* button = payload.getIf<protocol::MouseButtonCommand>(); button && button->down) {
        pressedInput_ = true;
    }
}

asio::awaitable<std::optional<Envelope>> ConnectionContext::openTerminal(
    protocol::TerminalOpenRequest request, MessageID requestID) {
    std::optional<Envelope> reply;
    // Without a terminal executor the terminal is opened inline on the connection's coroutine.
    if (!terminalExecutor_) {
        reply = openTerminalNow(request, requestID);
    } else {
        // openpty and the shell's spawn may block for a while: not on the caller's thread.
        auto work = [this, request = std::move(request), requestID = std::move(requestID)] {
            return std::optional<Envelope>(openTerminalNow(request, requestID));
        };
        reply = co_await runOn(terminalExecutor_, std::move(work));
    }
    const auto* opened = reply->payload.getIf<protocol::TerminalOpened>();
    // Error replies are returned the ordinary way.
    if (!opened) co_return reply;
    // The session is held until its reply is on its way, through the same way as its output: a
    // shell that prints and exits at once is not heard of before it is known.
    const std::string sessionId = opened->sessionId;
    outbound_(std::move(*reply));
    terminals_.release(sessionId);
    // Nothing is returned, because the reply has already been queued through outbound.
    co_return std::nullopt;
}

Envelope ConnectionContext::openTerminalNow(const protocol::TerminalOpenRequest& request,
                                            const MessageID& requestID) {
    try {
        const std::string shell = request.shell ? *request.shell : defaultShell();
        // Any exception from choosing the shell or opening the session becomes an internal error
        // that carries its message.
        auto sessionId = terminals_.open(shell, request.cols, request.rows, true);
        return Envelope::response(requestID, Payload::terminalOpened({std::move(sessionId)}));
    } catch (const std::exception& e) {
        return errorReply(requestID, errors::internal(e.what()));
    }
}

void ConnectionContext::closeSession(const std::string& id) {
    terminals_.close(id);
}

// The exchanges reset both flags, so a second call makes no further dispatcher calls.
void ConnectionContext::closeAllSessions() {
    terminals_.closeAll();
    if (pressedInput_.exchange(false)) dispatcher_->releaseHeldInput();
    if (holdsStream_.exchange(false)) dispatcher_->holdStream(false);
}

void ConnectionContext::terminalBacklogDrained() {
    terminals_.backlogDrained();
}

}  // namespace harrowlin::agent
