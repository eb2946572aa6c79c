#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/protocol/payload.h"
#include "harrowlin/terminal/output_backlog.h"

namespace harrowlin::agent {

// The interactive terminal sessions of one connection (PTYSession each, under an id of its own):
// opening, typed input, window sizes, closing one or all, and the pause of every session while
// the connection's peer does not keep up (the connection's OutputBacklog). What the sessions print
// and how they end goes out through one sink, as "terminal.output" and "terminal.exit" bodies; a
// session that ends leaves the table by itself.
//
// Thread safety: every member may be called from any thread; open() may block (openpty, the
// shell's spawn) and is best run off the networking threads. The sink runs on the sessions' own
// threads, one call at a time per session, and never after closeAll() has returned: a session
// that ends later neither reaches the sink nor holds this table.
class TerminalSessions {
  public:
    // Receives a "terminal.output" or "terminal.exit" body for the peer. Must return at once: it
    // runs under the lock that closeAll() takes to shut it.
    using Sink = std::function<void(protocol::Payload)>;

    // Sessions open at once, at most.
    static constexpr std::size_t kMaxSessions = 32;

    // backlog: the count that the sink's receiver keeps of what it was handed and has not sent
    // yet (it counts in the sink, as the output is handed over); no session reads its terminal
    // while it is paused. None: the sessions are never held back.
    explicit TerminalSessions(Sink sink, std::shared_ptr<const OutputBacklog> backlog = nullptr);
    TerminalSessions(const TerminalSessions&) = delete;
    TerminalSessions& operator=(const TerminalSessions&) = delete;
    // Ends every session, as closeAll() does.
    ~TerminalSessions();

    // Output a held session keeps for release(), at most; beyond it, output is dropped (only a
    // shell's last words, read as it exits, can come while the terminal is not read).
    static constexpr std::size_t kMaxHeldOutput = 1024 * 1024;

    // Starts "<shell> -i" on a terminal of cols x rows and returns the session's id (a new
    // uppercase UUID). Its first output, even its exit, may reach the sink before open() returns;
    // when held, none does before release(id): the terminal is not read meanwhile, and what comes
    // (output read as the shell exits, the exit) waits for it, so that the peer hears of the
    // session before anything of it.
    // Throws std::runtime_error when kMaxSessions are open ("too many terminal sessions on this
    // connection (at most 32)") or after closeAll() ("the connection is closing"), PTYError or
    // std::system_error when the terminal or the shell cannot be started; nothing stays open then.
    std::string open(const std::string& shell, std::uint16_t cols, std::uint16_t rows,
                     bool held = false);
    // Lets a held session's output through: what waited goes to the sink first, in order. Once.
    void release(const std::string& id);

    // Types the bytes into the session. A session that has ended, or never was, is ignored; so it
    // is by the other operations below that take an id.
    void input(const std::string& id, protocol::Bytes data);
    void resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
    // Terminates the session; its exit follows through the sink once the shell has ended.
    void close(const std::string& id);

    // Terminates every session and shuts the sink; a later open() is refused.
    void closeAll();

    // The backlog's pause has ended: the sessions that found it paused read their terminals
    // again. Its owner calls this whenever OutputBacklog::remove() says so; not from the sink.
    void backlogDrained();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::agent
