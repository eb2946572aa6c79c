#include "harrowlin/transport/connection_context.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames, once inlined here, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>
#include <vector>

#include "harrowlin/core/user_environment.h"
#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/router/agent_errors.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/terminal/pty_session.h"
#include "harrowlin/transport/media_ticket_store.h"

namespace harrowlin::agent {

namespace errors = agent_errors;
using protocol::Envelope;
using protocol::MessageID;
using protocol::MessageType;
using protocol::Payload;

namespace {

constexpr std::size_t kNonceByteCount = 32;

Envelope errorReply(const MessageID& requestID, protocol::ProtocolError error) {
    return Envelope::response(requestID, Payload::error(std::move(error)));
}

}  // namespace

// What runs here runs whole before shut() returns, and nothing runs after it.
struct ConnectionContext::SessionRelay {
    explicit SessionRelay(Outbound outbound) : outbound(std::move(outbound)) {}

    template <class F>
    void whileOpen(F&& work) {
        std::lock_guard lock(mutex);
        if (open) work();
    }
    void shut() {
        std::lock_guard lock(mutex);
        open = false;
    }

    const Outbound outbound;  // returns at once, so it may be called under the lock
    std::mutex mutex;
    bool open = true;
};

ConnectionContext::ConnectionContext(std::shared_ptr<Dispatcher> dispatcher,
                                     std::optional<Authenticator> authenticator,
                                     std::shared_ptr<MediaTicketStore> mediaTickets,
                                     Outbound outbound, std::string peer,
                                     asio::any_io_executor terminalExecutor)
    : dispatcher_(std::move(dispatcher)),
      authenticator_(std::move(authenticator)),
      mediaTickets_(std::move(mediaTickets)),
      relay_(std::make_shared<SessionRelay>(std::move(outbound))),
      peer_(std::move(peer)),
      terminalExecutor_(std::move(terminalExecutor)),
      authenticated_(!authenticator_) {}

ConnectionContext::~ConnectionContext() = default;

asio::awaitable<std::optional<Envelope>> ConnectionContext::process(protocol::Bytes data) {
    std::optional<Envelope> decoded;
    try {
        decoded = protocol::decodeEnvelope(data);
    } catch (const protocol::DecodingError&) {
        co_return Envelope{protocol::AgentProtocolVersion::current, MessageID::generate(),
                           std::nullopt, Payload::error(errors::frameDecodeFailed())};
    }
    Envelope& envelope = *decoded;
    const MessageID& id = envelope.id;

    switch (envelope.payload.messageType()) {
        case MessageType::authBegin: {
            nonce_ = protocol::AuthCrypto::randomNonce(kNonceByteCount);
            co_return Envelope::response(id, Payload::authChallenge({*nonce_}));
        }
        case MessageType::authComplete: {
            if (!authenticator_ || !nonce_) co_return errorReply(id, errors::noChallengeIssued());
            const auto& mac = envelope.payload.get<protocol::AuthComplete>().mac;
            if (!authenticator_->verify(*nonce_, mac)) {
                log_.info("authentication failed from " + peer_);
                co_return errorReply(id, errors::invalidCredentials());
            }
            authenticated_ = true;
            co_return Envelope::response(id, Payload::ack({}));
        }
        case MessageType::terminalOpened:
        case MessageType::terminalOutput:
        case MessageType::terminalExit:
        case MessageType::mediaTicketResult:
            co_return errorReply(id, errors::serverOnlyEvent());
        default:
            break;
    }

    if (!authenticated_) co_return errorReply(id, errors::authenticationRequired());

    switch (envelope.payload.messageType()) {
        case MessageType::mediaTicket:
            if (!mediaTickets_) co_return errorReply(id, errors::mediaChannelNotAvailable());
            co_return Envelope::response(id, Payload::mediaTicketResult({mediaTickets_->issue()}));
        case MessageType::terminalOpen: {
            auto request = envelope.payload.get<protocol::TerminalOpenRequest>();
            co_return co_await openTerminal(std::move(request), id);
        }
        case MessageType::terminalInput: {
            const auto& input = envelope.payload.get<protocol::TerminalInput>();
            if (auto session = findSession(input.sessionId)) session->write(input.data);
            co_return std::nullopt;
        }
        case MessageType::terminalResize: {
            const auto& resize = envelope.payload.get<protocol::TerminalResize>();
            if (auto session = findSession(resize.sessionId)) {
                session->resize(resize.cols, resize.rows);
            }
            co_return std::nullopt;
        }
        case MessageType::terminalClose:
            closeSession(envelope.payload.get<protocol::TerminalCloseRequest>().sessionId);
            co_return Envelope::response(id, Payload::ack({}));
        case MessageType::inputKey:
            if (envelope.payload.get<protocol::KeyCommand>().action == protocol::KeyAction::down) {
                pressedInput_ = true;
            }
            break;
        case MessageType::inputMouseButton:
            if (envelope.payload.get<protocol::MouseButtonCommand>().down) pressedInput_ = true;
            break;
        default:
            break;
    }
    co_return co_await dispatcher_->handle(std::move(envelope));
}

asio::awaitable<Envelope> ConnectionContext::openTerminal(protocol::TerminalOpenRequest request,
                                                          MessageID requestID) {
    if (!terminalExecutor_) co_return openTerminalNow(request, requestID);
    // openpty and the shell's spawn may block for a while: not on the caller's thread.
    auto work = [this, request = std::move(request), requestID = std::move(requestID)] {
        return std::optional<Envelope>(openTerminalNow(request, requestID));
    };
    auto reply = co_await runOn(terminalExecutor_, std::move(work));
    co_return std::move(*reply);
}

Envelope ConnectionContext::openTerminalNow(const protocol::TerminalOpenRequest& request,
                                            const MessageID& requestID) {
    {
        std::lock_guard lock(sessionsMutex_);
        if (sessions_.size() >= kMaxTerminals) {
            return errorReply(requestID, errors::internal("too many terminal sessions on this connection (at most " +
                                                          std::to_string(kMaxTerminals) + ")"));
        }
    }
    const std::string sessionId = MessageID::generate().rawValue;
    const std::string shell = request.shell ? *request.shell : defaultShell();
    std::shared_ptr<PTYSession> session;
    try {
        session = std::make_shared<PTYSession>(shell, request.cols, request.rows);
    } catch (const std::exception& e) {
        return errorReply(requestID, errors::internal(e.what()));
    }

    // The callbacks run on the session's own threads: they only build an envelope and hand it to
    // the transport, which returns at once. Both go through the relay, so that a session that
    // ends after its connection neither reaches the transport nor holds this context.
    session->setOnOutput([relay = relay_, sessionId](protocol::Bytes data) {
        auto envelope = Envelope::request(Payload::terminalOutput({sessionId, std::move(data)}));
        relay->whileOpen([&] { relay->outbound(std::move(envelope)); });
    });
    session->setOnExit([relay = relay_, sessionId,
                        weakSelf = weak_from_this()](std::int32_t exitCode) {
        auto envelope = Envelope::request(Payload::terminalExit({sessionId, exitCode}));
        relay->whileOpen([&] {
            relay->outbound(std::move(envelope));
            if (auto self = weakSelf.lock()) {
                std::shared_ptr<PTYSession> ended;
                std::lock_guard lock(self->sessionsMutex_);
                if (auto found = self->sessions_.find(sessionId); found != self->sessions_.end()) {
                    ended = std::move(found->second);
                    self->sessions_.erase(found);
                }
                // `ended` goes after the lock: a session is never released while the lock is held.
            }
        });
    });

    // Entered before it starts, so that a shell that ends at once still finds its entry to remove.
    {
        std::lock_guard lock(sessionsMutex_);
        if (sessionsClosed_) {
            return errorReply(requestID, errors::internal("the connection is closing"));
        }
        sessions_.emplace(sessionId, session);
        // Under the lock, so that it cannot come after a resume that missed the session.
        if (backlogged_) session->pause();
    }
    try {
        session->start();
    } catch (const std::exception& e) {
        std::lock_guard lock(sessionsMutex_);
        sessions_.erase(sessionId);
        return errorReply(requestID, errors::internal(e.what()));
    }
    bool closedMeanwhile;
    {
        std::lock_guard lock(sessionsMutex_);
        closedMeanwhile = sessionsClosed_;
    }
    // closeAllSessions() from another thread may have taken the entry before the shell ran.
    if (closedMeanwhile) session->terminate();
    return Envelope::response(requestID, Payload::terminalOpened({sessionId}));
}

std::shared_ptr<PTYSession> ConnectionContext::findSession(const std::string& id) {
    std::lock_guard lock(sessionsMutex_);
    auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

void ConnectionContext::closeSession(const std::string& id) {
    std::shared_ptr<PTYSession> session;
    {
        std::lock_guard lock(sessionsMutex_);
        if (auto found = sessions_.find(id); found != sessions_.end()) {
            session = std::move(found->second);
            sessions_.erase(found);
        }
    }
    if (session) session->terminate();
}

void ConnectionContext::closeAllSessions() {
    relay_->shut();
    std::vector<std::shared_ptr<PTYSession>> sessions;
    {
        std::lock_guard lock(sessionsMutex_);
        sessionsClosed_ = true;
        for (auto& [id, session] : sessions_) sessions.push_back(std::move(session));
        sessions_.clear();
    }
    for (auto& session : sessions) session->terminate();
    if (pressedInput_.exchange(false)) dispatcher_->releaseHeldInput();
}

void ConnectionContext::setOutputBacklogged(bool backlogged) {
    // Pausing and resuming only set a flag of the session's and wake its thread: quick enough to
    // run under the lock, which keeps them in order with a session being entered.
    std::lock_guard lock(sessionsMutex_);
    backlogged_ = backlogged;
    for (auto& [id, session] : sessions_) {
        if (backlogged) {
            session->pause();
        } else {
            session->resume();
        }
    }
}

}  // namespace harrowlin::agent
