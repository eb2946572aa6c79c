#pragma once

#include <cstddef>
#include <mutex>

namespace harrowlin::agent {

// The high mark of a connection's terminal output, whatever carries it; the low mark is half.
inline constexpr std::size_t kTerminalOutputPauseBytes = 1024 * 1024;

// What a connection has been handed for its peer and has not written yet, counted from the moment
// a thread hands it over (a terminal session's thread its output, the connection its replies)
// until it is on the wire. The connection's terminal sessions read their terminals only while the
// backlog is not paused: it pauses once more than the high mark is outstanding, and ends the pause
// once no more than the low mark is. A shell that prints faster than the peer reads blocks on its
// terminal instead of filling the connection's memory.
//
// Thread-safe. Its lock is its own and nothing is called under it, so add() may run under any
// lock of the caller's (the terminal sessions' sink lock).
class OutputBacklog {
  public:
    OutputBacklog(std::size_t highMark, std::size_t lowMark) : high_(highMark), low_(lowMark) {}
    OutputBacklog(const OutputBacklog&) = delete;
    OutputBacklog& operator=(const OutputBacklog&) = delete;

    // Bytes handed over; the pause begins when they take the count above the high mark. Returns
    // true when they began a pause (an owner that holds back more than the terminals while paused
    // learns of it here).
    bool add(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_ += bytes;
        if (paused_ || bytes_ <= high_) return false;
        paused_ = true;
        return true;
    }

    // Bytes written. Returns true when they ended a pause: the sessions that found it paused wait
    // for the caller to wake them (TerminalSessions::backlogDrained()).
    bool remove(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_ -= bytes < bytes_ ? bytes : bytes_;
        if (!paused_ || bytes_ > low_) return false;
        paused_ = false;
        return true;
    }

    bool paused() const {
        std::lock_guard lock(mutex_);
        return paused_;
    }

    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

  private:
    const std::size_t high_;
    const std::size_t low_;
    mutable std::mutex mutex_;  // guards the fields below
    std::size_t bytes_ = 0;
    bool paused_ = false;
};

}  // namespace harrowlin::agent
