#pragma once

#include <string_view>

#include "harrowlin/core/posix_file.h"

namespace harrowlin::agent {

// A descriptor that one thread makes readable to wake another waiting in poll() on it beside its
// other descriptors (an eventfd, non-blocking, closed on exec). Signals add up until clear() takes
// them all; signal() and clear() may be called from any thread.
class WakeEvent {
  public:
    // purpose names the event in the error: what() reads "eventfd <purpose>: <description>", or
    // "eventfd: <description>" without one.
    explicit WakeEvent(std::string_view purpose = {});

    void signal() noexcept;  // makes fd() readable
    void clear() noexcept;   // fd() is not readable again until the next signal()
    int fd() const noexcept { return fd_.get(); }

  private:
    UniqueFd fd_;
};

}  // namespace harrowlin::agent
