#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "harrowlin/input/event_poster.h"

namespace harrowlin::agent {

// An EventPoster for tests: records every posted event and reports a pointer position that the
// test sets. Safe to read from the test's thread while a service posts.
class FakeEventPoster final : public EventPoster {
  public:
    Point pointerLocation() override {
        std::lock_guard lock(mutex_);
        return location_;
    }
    void post(const InputEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }

    void stopTyping() override {
        std::lock_guard lock(mutex_);
        typingStopped_ = true;
    }
    void resumeTyping() override {
        std::lock_guard lock(mutex_);
        typingStopped_ = false;
    }
    void restoreKeyboard() override {
        std::lock_guard lock(mutex_);
        ++keyboardRestores_;
    }
    int keyboardRestores() const {
        std::lock_guard lock(mutex_);
        return keyboardRestores_;
    }
    bool typingStopped() const {
        std::lock_guard lock(mutex_);
        return typingStopped_;
    }

    void setPointerLocation(Point p) {
        std::lock_guard lock(mutex_);
        location_ = p;
    }
    std::vector<InputEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events recorded so far, forgetting them.
    std::vector<InputEvent> takeEvents() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

  private:
    mutable std::mutex mutex_;
    Point location_;
    std::vector<InputEvent> events_;
    bool typingStopped_ = false;
    int keyboardRestores_ = 0;
};

}  // namespace harrowlin::agent
