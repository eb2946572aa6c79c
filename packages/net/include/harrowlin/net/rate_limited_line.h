#pragma once

// A log line that a peer can trigger at will (a rejected connection, a failed accept, a link
// joining): at most so many are written a period, and the next one written says how many were
// held back meanwhile.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harrowlin::net {

class RateLimitedLine {
  public:
    using Clock = std::chrono::steady_clock;

    // linesPerPeriod lines are written in each period, counted from the first line of the
    // period. heldBackNote words the count: "<n> more since the last line", say.
    explicit RateLimitedLine(Clock::duration period = std::chrono::seconds(1),
                             std::size_t linesPerPeriod = 1,
                             std::string heldBackNote = "more since the last line")
        : period_(period),
          linesPerPeriod_(linesPerPeriod),
          heldBackNote_(std::move(heldBackNote)) {}

    // The line to write now: `text`, followed by " (<n> <heldBackNote>)" when n lines were held
    // back since the last one written; nothing when this one is held back. Any thread.
    std::optional<std::string> next(std::string_view text, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(mutex_);
        if (!periodStart_ || now - *periodStart_ >= period_) {
            periodStart_ = now;
            linesInPeriod_ = 0;
        }
        if (linesInPeriod_ >= linesPerPeriod_) {
            ++heldBack_;
            return std::nullopt;
        }
        ++linesInPeriod_;
        std::string line(text);
        if (heldBack_ > 0) line += " (" + std::to_string(heldBack_) + " " + heldBackNote_ + ")";
        heldBack_ = 0;
        return line;
    }

  private:
    const Clock::duration period_;
    const std::size_t linesPerPeriod_;
    const std::string heldBackNote_;
    std::mutex mutex_;
    std::optional<Clock::time_point> periodStart_;
    std::size_t linesInPeriod_ = 0;
    std::size_t heldBack_ = 0;
};

}  // namespace harrowlin::net
