#pragma once

#include <memory>
#include <mutex>

namespace harrowlin {

// The one T of the process while anything holds it: made on first use, and gone with its last
// holder, so that threads it owns run only while something needs them.
template <class T>
std::shared_ptr<T> sharedWhileHeld() {
    static std::mutex mutex;
    static std::weak_ptr<T> current;
    const std::lock_guard lock(mutex);
    auto held = current.lock();
    if (!held) {
        held = std::make_shared<T>();
        current = held;
    }
    return held;
}

}  // namespace harrowlin
