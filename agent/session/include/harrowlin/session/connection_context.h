#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/core/async.h"
#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/session/authenticator.h"
#include "harrowlin/session/connection_authentication.h"
#include "harrowlin/session/connection_holds.h"
#include "harrowlin/session/connection_terminals.h"

namespace harrowlin::agent {

class Dispatcher;
class MediaTicketStore;

// The protocol state of one control connection, whatever carries it (a TCP connection, the relay
// link): it decodes each frame's envelope, has it authenticated (ConnectionAuthentication), issues
// media tickets, routes the terminal requests to the connection's own sessions
// (ConnectionTerminals), and hands every other request to the shared dispatcher, noting what the
// connection holds there (ConnectionHolds) for release when it ends.
//
// process() must not run twice at once for one context; its caller feeds it one frame after the
// other. closeSession(), closeAllSessions() and terminalBacklogDrained() may be called from any
// thread. Create it with std::make_shared, as the transports do.
class ConnectionContext : public std::enable_shared_from_this<ConnectionContext> {
  public:
    // Sends one unsolicited envelope to the peer. Called from any thread, including the terminal
    // sessions' own; must return at once.
    using Outbound = ConnectionTerminals::Outbound;

    // Terminal sessions one connection may have open at once.
    static constexpr std::size_t kMaxTerminals = TerminalSessions::kMaxSessions;

    // No authenticator: the connection is authenticated from the start. No ticket store: there is
    // no media channel. peer: the peer's address, for log lines. terminalExecutor: where opening a
    // terminal runs (openpty and the shell's spawn may block), never the transport's own thread.
    // terminalBacklog: the transport's count of what outbound was handed and has not gone out;
    // the terminals are not read while it is paused (none: they always are).
    ConnectionContext(std::shared_ptr<Dispatcher> dispatcher,
                      std::optional<Authenticator> authenticator,
                      std::shared_ptr<MediaTicketStore> mediaTickets, Outbound outbound,
                      std::string peer, asio::any_io_executor terminalExecutor,
                      std::shared_ptr<const OutputBacklog> terminalBacklog = nullptr);
    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;
    // Ends the sessions that closeAllSessions() has not ended yet; keys and buttons still held
    // are released only by closeAllSessions(), which the transport calls when the connection ends.
    // The dispatcher counts the client from its authentication until here.
    ~ConnectionContext();

    // Handles one frame's payload and returns the reply, or nothing when the request has none or
    // it went out through outbound (a terminal's "terminal.opened", which must go before the
    // session's output). Suspends only in the dispatcher and while a terminal opens.
    asio::awaitable<std::optional<protocol::Envelope>> process(protocol::Bytes data);

    // Terminates the session if the connection has it.
    void closeSession(const std::string& id);
    // The connection ends: terminates every session of the connection (a terminal opened
    // afterwards is refused) and releases the keys and buttons held pressed, when this connection
    // pressed any. Once it returns, no session's thread calls outbound or holds this context any
    // more (a session ends later, and would otherwise be the last to release what the transport
    // runs on).
    void closeAllSessions();

    // The terminal backlog's pause has ended (OutputBacklog::remove() said so): the terminals are
    // read again. Any thread but the terminals' own.
    void terminalBacklogDrained();

    // Whether a challenge was answered (or no authentication is needed). Read by the caller of
    // process() between frames.
    bool authenticated() const { return authentication_.authenticated(); }

  private:
    // Counts the client with the dispatcher once it has authenticated; a stranger (a waiting
    // relay link, a port scan) is not a client.
    void countOnceAuthenticated();

    const std::shared_ptr<Dispatcher> dispatcher_;
    const std::shared_ptr<MediaTicketStore> mediaTickets_;
    ConnectionAuthentication authentication_;
    ConnectionTerminals terminals_;
    ConnectionHolds holds_;
    bool counted_ = false;  // by process() only, and read at the end
};

}  // namespace harrowlin::agent
