#pragma once

#include <mutex>

namespace harrowlin::sdk {

// A latch that fires once. Whoever gets true from tryFire() is the only party that may resume the
// caller waiting on it; everyone after that gets false. Any thread.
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
