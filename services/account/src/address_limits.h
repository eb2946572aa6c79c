#pragma once

// How far one client address may go: sign-in attempts per minute and open connections, counted
// per address group so that a client holding many addresses counts as one.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace harrowlin::account {

namespace address_limits {

// The group an address (as the servers' logs write it) is counted in: an IPv6 address by its
// /64 network, which one client usually holds whole; an IPv4 address (also IPv4-mapped IPv6)
// alone. Text that is no address is its own group.
std::string groupOf(const std::string& address);

}  // namespace address_limits

// Sign-in attempts per address group in the current minute. The table has a bound; when it is
// full the group tried least recently is forgotten, so that strangers filling it never lock a
// newcomer out. Safe from any thread.
class SignInLimit {
  public:
    explicit SignInLimit(std::size_t maxGroups) : maxGroups_(maxGroups) {}

    // Counts one attempt of the address's group; false when the group has used its minute.
    bool allow(const std::string& address, int perMinute);

  private:
    using Clock = std::chrono::steady_clock;
    struct Window {
        Clock::time_point start;
        int count = 0;
        // The group's place in order_.
        std::list<std::string>::iterator place;
    };

    const std::size_t maxGroups_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
    // Groups from the one tried least recently to the latest.
    std::list<std::string> order_;
};

// Open connections, in all and per address group. Safe from any thread.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
  public:
    ConnectionCount(std::size_t maxTotal, std::size_t maxPerGroup)
        : maxTotal_(maxTotal), maxPerGroup_(maxPerGroup) {}

    // A connection counted until the slot is destroyed.
    class Slot {
      public:
        Slot(std::shared_ptr<ConnectionCount> count, std::string group)
            : count_(std::move(count)), group_(std::move(group)) {}
        Slot(Slot&&) = default;
        Slot& operator=(Slot&&) = default;
        ~Slot();

      private:
        std::shared_ptr<ConnectionCount> count_;
        std::string group_;
    };

    // A slot for a connection from the address, or nothing when the service or the address's
    // group holds as many connections as it may.
    std::unique_ptr<Slot> admit(const std::string& address);

  private:
    void release(const std::string& group);

    const std::size_t maxTotal_;
    const std::size_t maxPerGroup_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> perGroup_;
};

}  // namespace harrowlin::account
