#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::agent {

// A pseudo-terminal that could not be opened.
class PTYError : public std::system_error {
  public:
    enum class Case { openFailed };

    // The platform error number that the open left.
    static PTYError openFailed(int error);

    Case errorCase() const { return case_; }
    int errorNumber() const { return code().value(); }

  private:
    PTYError(Case errorCase, int error, const char* what);
    Case case_;
};

// One interactive shell ("<shell> -i") on a pseudo-terminal of its own. The shell leads a new
// session with the terminal as its controlling terminal, and inherits the agent's environment and
// working directory.
//
// Thread safety: every member may be called from any thread. onOutput and onExit run on the
// session's own background thread, one call at a time. They must not block, nor take a lock that
// a caller of terminate() or of the destructor may hold: those two wait for a callback in
// progress on another thread to return.
class PTYSession {
  public:
    using Bytes = protocol::Bytes;
    using OutputHandler = std::function<void(Bytes)>;
    using ExitHandler = std::function<void(std::int32_t status)>;

    // Opens the terminal with the window size (rows, cols) and prepares the shell; nothing runs
    // yet. Throws PTYError::openFailed.
    PTYSession(std::string shell, std::uint16_t cols, std::uint16_t rows);
    // A session that was never terminated stops its callbacks and ends its shell as terminate()
    // does. After terminate(), onExit still follows once the shell has ended.
    ~PTYSession();
    PTYSession(const PTYSession&) = delete;
    PTYSession& operator=(const PTYSession&) = delete;

    // Set both before start(). onOutput receives every non-empty block of terminal output in
    // order; onExit receives the shell's termination status (exit code, or the signal number)
    // at most once, after output delivery has been switched off.
    void setOnOutput(OutputHandler handler);
    void setOnExit(ExitHandler handler);
    // Optional, set before start(): asked on the session's thread each time before it waits for
    // output; while it returns false the terminal is not read, as while paused. It must return at
    // once. Once it would return true again, call resume(): a thread that found it closed waits
    // for that.
    void setReadGate(std::function<bool()> open);

    // Launches the shell. Throws std::system_error when it cannot be launched; no shell runs then
    // and the terminal side is closed.
    void start();

    // Typed input that may wait for the shell at most; more is dropped.
    static constexpr std::size_t kMaxPendingInput = 4 * 1024 * 1024;

    // Queues the bytes as typed input; they reach the shell whole and in order, as fast as its
    // terminal takes them. Never blocks, never throws; dropped once the session is ending, and
    // dropped whole when kMaxPendingInput bytes would wait for a shell that does not read them.
    // Returns whether they were queued.
    bool write(Bytes data);
    // Sets the window size; the terminal signals the change to the shell's foreground job.
    void resize(std::uint16_t cols, std::uint16_t rows);
    // Stops reading the terminal (the shell blocks once the terminal's buffer is full) until
    // resume(). Output already read is still delivered. Either may be called any number of times;
    // resume() also has the session's thread ask its read gate again.
    void pause();
    void resume();

    // Switches output delivery off (no onOutput call starts after it returns) and hangs up the
    // shell's process group, killing it if it is still alive 2 s later. onExit follows.
    void terminate();

    // The shell's process identifier once started, else -1.
    pid_t pid() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::agent
