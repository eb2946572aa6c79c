#pragma once

#include <mutex>

namespace harrowlin::sdk {

// A latch that fires once and stays fired: of several parties racing to settle one wait (a
// connection that became ready, its time-out, a cancel), the one that gets true from tryFire()
// is the only one that may act; everyone after it gets false and does nothing. Any thread.
class SDKOneShot {
  public:
    bool tryFire() {
        std::lock_guard guard(lock_);
        if (fired_) return false;
        fired_ = true;
        return true;
    }

  private:
    std::mutex lock_;
    bool fired_ = false;
};

}  // namespace harrowlin::sdk
