#pragma once

// The bounds the service programs put on connections: in all and per address group, so that a
// client holding many addresses counts as one.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace harrowlin::program {

namespace connection_count {

// The group an address (as the servers' logs write it) is counted in: an IPv6 address by its
// /64 network, which one client usually holds whole; an IPv4 address (also IPv4-mapped IPv6)
// alone. Text that is no address is its own group.
std::string groupOf(const std::string& address);

}  // namespace connection_count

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

    // A slot for a connection from the address, or nothing when the server or the address's
    // group holds as many connections as it may.
    std::unique_ptr<Slot> admit(const std::string& address);

    // The connections counted now.
    std::size_t total() const;
    // Whether the server holds as many connections as it may (a refusal was not the group's).
    bool full() const { return total() >= maxTotal_; }

  private:
    void release(const std::string& group);

    const std::size_t maxTotal_;
    const std::size_t maxPerGroup_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::size_t> perGroup_;
};

}  // namespace harrowlin::program
