#pragma once

// A log line that a peer can trigger at will (a rejected connection, a failed accept): at most one
// per period is written, and the next one written says how many were held back meanwhile.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harrowlin::agent {

class RateLimitedLine {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimitedLine(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    // The line to write now: `text`, followed by " (<n> more since the last line)" when n lines
    // were held back since; nothing when this one is held back. Any thread.
    std::optional<std::string> next(std::string_view text, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (last_ && now - *last_ < period_) {
            ++heldBack_;
            return std::nullopt;
        }
        last_ = now;
        std::string line(text);
        if (heldBack_ > 0) line += " (" + std::to_string(heldBack_) + " more since the last line)";
        heldBack_ = 0;
        return line;
    }

  private:
    const Clock::duration period_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::size_t heldBack_ = 0;
};

}  // namespace harrowlin::agent
