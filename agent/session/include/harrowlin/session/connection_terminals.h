#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/core/async.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/terminal/terminal_sessions.h"

namespace harrowlin::agent {

// The terminal sessions of one connection and the requests that reach them: open, input, resize,
// close. What the sessions print and how they end goes to the peer unasked, through outbound.
class ConnectionTerminals {
  public:
    using Outbound = std::function<void(protocol::Envelope)>;

    // executor: where opening a terminal runs (openpty and the shell's spawn may block), off the
    // caller's thread; std::invalid_argument without one. backlog: the transport's count of what
    // outbound was handed and has not gone out; the terminals are not read while it is paused
    // (none: they always are).
    ConnectionTerminals(Outbound outbound, asio::any_io_executor executor,
                        std::shared_ptr<const OutputBacklog> backlog);

    // Whether a request of this type is one of the terminals'.
    static bool routes(protocol::MessageType type);
    // Handles a request routes() accepts and returns its reply, or nothing when the request has
    // none or it went out through outbound (a terminal's "terminal.opened", which must go before
    // the session's output). Suspends only while a terminal opens.
    asio::awaitable<std::optional<protocol::Envelope>> handle(protocol::Envelope envelope);

    // Terminates the session if the connection has it.
    void close(const std::string& id);
    // Terminates every session; a terminal opened afterwards is refused.
    void closeAll();
    // The backlog's pause has ended: the terminals are read again.
    void backlogDrained();

  private:
    // Opens a session; its "terminal.opened" goes out through outbound, ahead of anything of the
    // session, so nothing is returned then. A failure is returned as the reply.
    asio::awaitable<std::optional<protocol::Envelope>> open(protocol::TerminalOpenRequest request,
                                                            protocol::MessageID requestID);
    protocol::Envelope openNow(const protocol::TerminalOpenRequest& request,
                               const protocol::MessageID& requestID);

    const Outbound outbound_;
    const asio::any_io_executor executor_;
    TerminalSessions sessions_;
};

}  // namespace harrowlin::agent
