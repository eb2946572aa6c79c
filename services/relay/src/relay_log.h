#pragma once

// The relay's log on standard output, written so that it never holds the relay up: lines go to a
// bounded queue that a thread of its own writes out. When the output is full (a pipe nobody
// reads) the queue fills and further lines are dropped; when it is closed every line is.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace harrowlin::relay {

class RelayLog {
  public:
    using Clock = std::chrono::steady_clock;

    // fd: where lines go (not owned). Lines that links cause may be written at most
    // `linesPerSecond` a second; the rest are counted and the count said with the next one.
    explicit RelayLog(int fd, std::size_t linesPerSecond = 20);
    RelayLog(const RelayLog&) = delete;
    RelayLog& operator=(const RelayLog&) = delete;
    // Writes what waits for at most a second more, then ends the thread.
    ~RelayLog();

    // One line, with the time in front; never blocks. Any thread.
    void line(const std::string& text);
    // A line that a peer can cause at will (a link joining, leaving or refused): subject to the
    // rate. Any thread.
    void peerLine(const std::string& text, Clock::time_point now = Clock::now());
    // Text as it is (a line feed included), never blocking. Any thread.
    void plain(std::string text);

  private:
    void run();

    const int fd_;
    const std::size_t linesPerSecond_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    bool stopping_ = false;
    Clock::time_point windowStart_{};
    std::size_t windowLines_ = 0;
    std::size_t heldBack_ = 0;
    std::thread writer_;  // last: starts once the rest is built
};

// The relay program's log, on standard output.
RelayLog& relayLog();

}  // namespace harrowlin::relay
