#pragma once

// A service program's log on standard output, written so that it never holds the service up:
// lines go to a bounded queue that a thread of its own writes out. When the output is full (a pipe
// nobody reads) the queue fills and further lines are dropped; when it is closed every line is.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "harrowlin/net/rate_limited_line.h"

namespace harrowlin::program {

class ServiceLog {
  public:
    using Clock = net::RateLimitedLine::Clock;

    // fd: where lines go (not owned). Each line reads "HH:MM:SS <service>: text". Lines that
    // peers cause may be written at most `linesPerSecond` a second; the rest are counted and the
    // count said with the next one.
    ServiceLog(int fd, std::string service, std::size_t linesPerSecond = 20);
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;
    // Writes what waits for at most a second more, then ends the thread.
    ~ServiceLog();

    // One line, with the time in front; never blocks. Any thread.
    void line(const std::string& text);
    // A line that a peer can cause at will (a link joining, leaving or refused, say): subject to
    // the rate. Any thread.
    void peerLine(const std::string& text, Clock::time_point now = Clock::now());
    // Text as it is (a line feed included), never blocking. Any thread.
    void plain(std::string text);

  private:
    void run();
    std::string stamped(const std::string& text) const;

    const int fd_;
    const std::string service_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    bool stopping_ = false;
    net::RateLimitedLine peerLines_;
    std::thread writer_;  // last: starts once the rest is built
};

}  // namespace harrowlin::program
