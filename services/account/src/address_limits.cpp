/*
 * Counts sign-in attempts per address group in fixed one-minute windows. A list kept beside the
 * map records the order in which groups were last tried, so the least recent group can be evicted
 * when the table is full.
 */
#include "address_limits.h"

#include "harrowlin/program/connection_count.h"

namespace harrowlin::account {

bool SignInLimit::allow(const std::string& address, int perMinute) {
    const auto now = Clock::now();
    std::string group = program::connection_count::groupOf(address);
    std::lock_guard lock(mutex_);
    auto found = windows_.find(group);
    if (found == windows_.end()) {
        while (!order_.empty() && windows_.size() >= maxGroups_) {
            windows_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(group);
        found = windows_.emplace(std::move(group), Window{now, 0, std::prev(order_.end())}).first;
    } else {
        // splice moves the node to the back without copying it, so the iterator stored in place
        // stays valid.
        order_.splice(order_.end(), order_, found->second.place);
    }
    auto& window = found->second;
    if (now - window.start >= std::chrono::minutes(1)) {
        window.start = now;
        window.count = 0;
    }
    // With perMinute 5, counts 1 to 5 pass and the sixth is refused; refused attempts still raise
    // the count until the window restarts.
    return ++window.count <= perMinute;
}

}  // namespace harrowlin::account
