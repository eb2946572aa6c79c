#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace harrowlin::agent {

// Single-use media tickets: an authenticated control connection obtains one ("media.ticket") and
// presents it first on the media connection. A ticket is 32 random bytes as 64 lower-case hex
// digits, live from its issue until issue time + ttl, and redeemable once.
//
// Shared between the control connections (issue) and the media server (consume); every
// operation may be called from any thread.
class MediaTicketStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // clock is read for every issue and redemption: the monotonic clock, so that setting the
    // system time neither lengthens nor ends a ticket's life. Tests inject their own.
    explicit MediaTicketStore(
        std::chrono::duration<double> ttl,
        Clock clock = [] { return std::chrono::steady_clock::now(); });
    MediaTicketStore(const MediaTicketStore&) = delete;
    MediaTicketStore& operator=(const MediaTicketStore&) = delete;

    // A new live ticket.
    std::string issue();

    // True exactly once for a ticket that is still live (its expiry strictly later than now).
    bool consume(const std::string& token);

    // Live tickets, after dropping the expired ones.
    std::size_t count();

  private:
    using TimePoint = std::chrono::steady_clock::time_point;

    void pruneLocked(TimePoint now);

    const std::chrono::steady_clock::duration ttl_;
    const Clock clock_;
    std::mutex mutex_;  // guards expiries_
    std::unordered_map<std::string, TimePoint> expiries_;
};

}  // namespace harrowlin::agent
