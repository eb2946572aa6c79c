#pragma once

// How far one client address may go in signing in, counted per address group (as connections
// are) so that a client holding many addresses counts as one.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace harrowlin::account {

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

}  // namespace harrowlin::account
