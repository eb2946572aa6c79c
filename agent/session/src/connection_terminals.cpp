#include "harrowlin/session/connection_terminals.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames, once inlined here, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>
#include <stdexcept>

#include "harrowlin/core/user_environment.h"
#include "harrowlin/router/agent_errors.h"

namespace harrowlin::agent {

using protocol::Envelope;
using protocol::MessageID;
using protocol::MessageType;
using protocol::Payload;

ConnectionTerminals::ConnectionTerminals(Outbound outbound, asio::any_io_executor executor,
                                         std::shared_ptr<const OutputBacklog> backlog)
    : outbound_(std::move(outbound)),
      executor_(std::move(executor)),
      sessions_([outbound = outbound_](
                    Payload payload) { outbound(Envelope::request(std::move(payload))); },
                std::move(backlog)) {
    if (!executor_) throw std::invalid_argument("terminals need an executor to open them on");
}

bool ConnectionTerminals::routes(MessageType type) {
    switch (type) {
        case MessageType::terminalOpen:
        case MessageType::terminalInput:
        case MessageType::terminalResize:
        case MessageType::terminalClose:
            return true;
        default:
            return false;
    }
}

asio::awaitable<std::optional<Envelope>> ConnectionTerminals::handle(Envelope envelope) {
    const MessageID& id = envelope.id;
    switch (envelope.payload.messageType()) {
        case MessageType::terminalOpen: {
            auto request = envelope.payload.get<protocol::TerminalOpenRequest>();
            co_return co_await open(std::move(request), id);
        }
        case MessageType::terminalInput: {
            auto input = envelope.payload.get<protocol::TerminalInput>();
            sessions_.input(input.sessionId, std::move(input.data));
            co_return std::nullopt;
        }
        case MessageType::terminalResize: {
            const auto& resize = envelope.payload.get<protocol::TerminalResize>();
            sessions_.resize(resize.sessionId, resize.cols, resize.rows);
            co_return std::nullopt;
        }
        case MessageType::terminalClose:
            sessions_.close(envelope.payload.get<protocol::TerminalCloseRequest>().sessionId);
            co_return Envelope::response(id, Payload::ack({}));
        default:
            co_return std::nullopt;
    }
}

asio::awaitable<std::optional<Envelope>> ConnectionTerminals::open(
    protocol::TerminalOpenRequest request, MessageID requestID) {
    // openpty and the shell's spawn may block for a while: not on the caller's thread.
    auto work = [this, request = std::move(request), requestID = std::move(requestID)] {
        return std::optional<Envelope>(openNow(request, requestID));
    };
    std::optional<Envelope> reply = co_await runOn(executor_, std::move(work));
    const auto* opened = reply->payload.getIf<protocol::TerminalOpened>();
    if (!opened) co_return reply;
    // The session is held until its reply is on its way, through the same way as its output: a
    // shell that prints and exits at once is not heard of before it is known.
    const std::string sessionId = opened->sessionId;
    outbound_(std::move(*reply));
    sessions_.release(sessionId);
    co_return std::nullopt;
}

Envelope ConnectionTerminals::openNow(const protocol::TerminalOpenRequest& request,
                                      const MessageID& requestID) {
    try {
        const std::string shell = request.shell ? *request.shell : defaultShell();
        auto sessionId = sessions_.open(shell, request.cols, request.rows, true);
        return Envelope::response(requestID, Payload::terminalOpened({std::move(sessionId)}));
    } catch (const std::exception& e) {
        return Envelope::response(requestID, Payload::error(agent_errors::internal(e.what())));
    }
}

void ConnectionTerminals::close(const std::string& id) {
    sessions_.close(id);
}

void ConnectionTerminals::closeAll() {
    sessions_.closeAll();
}

void ConnectionTerminals::backlogDrained() {
    sessions_.backlogDrained();
}

}  // namespace harrowlin::agent
