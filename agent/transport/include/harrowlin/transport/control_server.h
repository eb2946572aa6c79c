#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/core/async.h"
#include "harrowlin/session/authenticator.h"
#include "harrowlin/terminal/output_backlog.h"

namespace harrowlin::agent {

class Dispatcher;
class MediaTicketStore;

// Bounds that keep one connection from holding the agent's memory or a slot forever.
struct ControlServerLimits {
    // Before authentication a frame that announces more than this closes the connection.
    std::uint32_t unauthenticatedFrameLimit = 64 * 1024;
    // After authentication (or without an authenticator) the same for a larger frame.
    std::uint32_t frameLimit = 256 * 1024 * 1024;
    // A connection that has not authenticated by then is closed.
    std::chrono::milliseconds authenticationTimeout{60'000};
    // Connections waiting for authentication at once, in all and from one source address. When
    // either is full, the oldest waiting connection (of that address) is closed to make room.
    std::size_t maxUnauthenticatedConnections = 64;
    std::size_t maxUnauthenticatedPerSource = 8;
    // Before authentication the connection is not read while more than this waits to be written.
    std::size_t unauthenticatedOutputLimit = 64 * 1024;
    // A connection whose peer takes nothing of a pending write for this long is closed.
    std::chrono::milliseconds writeStallTimeout{60'000};
    // A connection with more than this queued behind the frame being written when a reply is
    // queued is closed: its peer does not read what it asked for.
    std::size_t maxQueuedBytes = 64 * 1024 * 1024;
    // The connection's terminals stop being read while more than this waits to be written
    // (terminal output from the moment a terminal hands it over), and go on once half of it has
    // gone out: a busy shell blocks instead of flooding the queue or closing the connection.
    std::size_t terminalOutputPauseBytes = kTerminalOutputPauseBytes;
};

namespace detail {
// The listeners, the connections and the limits of a ControlServer (internal).
struct ControlServerState;
}  // namespace detail

// The agent's TCP front end for the control channel: one listener per bind host on one port,
// one ConnectionContext per accepted connection, frames processed strictly in order.
//
// Each connection is one coroutine on a strand of its own: it reads at most 64 KiB at a time,
// feeds the bytes to its frame decoder and awaits each frame's processing before looking at the
// next. Replies and pushed envelopes (terminal output, from any thread) share one write queue per
// connection with one write in flight, so frames never interleave. A failure while serving a
// connection is logged and closes it, with its terminal sessions.
//
// stop() closes the listeners only; established connections go on being served. Destroying the
// server closes every connection it accepted and terminates their terminal sessions.
class ControlServer {
  public:
    // executor: the networking io_context's executor; every connection gets a strand on it.
    ControlServer(asio::any_io_executor executor, std::shared_ptr<Dispatcher> dispatcher,
                  std::optional<Authenticator> authenticator,
                  std::shared_ptr<MediaTicketStore> mediaTickets, ControlServerLimits limits = {});
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    ~ControlServer();

    // Listens on `port` (0: the system chooses) on each bind host; an empty list, or an empty
    // host, means all interfaces. Closes the listeners of an earlier start first. Returns the
    // port of the last listener once all accept connections. Throws std::system_error naming the
    // address when a listener cannot be opened; listeners opened before it keep accepting until
    // stop().
    asio::awaitable<std::uint16_t> start(std::uint16_t port, std::vector<std::string> bindHosts);

    // Closes the listeners: new connections are refused from its return on. Any thread.
    void stop();

    // The port of the last start; 0 before a start and after stop(). Any thread.
    std::uint16_t boundPort() const;

    // Connections accepted and not yet closed. Any thread.
    std::size_t connectionCount() const;

  private:
    using State = detail::ControlServerState;

    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::agent
