#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "harrowlin/core/async.h"
#include "harrowlin/input/event_poster.h"
#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent {

// Posts input events to an X server through the XTest extension.
//
// Mouse events move the pointer (root-window pixels) and press or release buttons 1 (left),
// 3 (right) and 2 (centre). Key events press the keycode whose first level holds the key's keysym;
// a key up releases the keycode its key down pressed. A key whose keysym sits only on a level that
// a modifier selects (the keypad's digits, on the NumLock level) is bound whole to a spare keycode
// (one without symbols), so that it types its symbol whatever the lock state.
//
// Text is typed character by character: a character that no key types is bound to a spare
// keycode, pressed, and left bound, so that the next character or request need not wait for it.
// A keycode of ours never holds a symbol alone, since the server and Xlib read a lone letter as
// the small and capital pair: a letter with a case partner gets both (small on the first level,
// capital on the second, pressed with Shift), any other character both levels of a keycode new to
// us, and later one level of a keycode of ours. The characters of a text that need bindings are
// bound before the first of them is pressed, so that an application that reads the mapping when
// it translates its first key (Xlib does) finds them all. Spare levels are taken the least
// recently used first, and one is bound anew only once its last press is kBindingHold old: when
// every level is that recent, typing waits for the oldest, so that an application that is slow to
// translate a key still finds the symbol it was pressed for. A timer on a blocking queue gives
// keycodes their symbols back once unused for kRestoreAfter; restoreKeyboard() and the
// destructor (which releases keys that key events left down) give back the rest after the holds.
// A keycode is not rebound or given back while a key event holds it down. As with the keyboard's
// own keys, a Shift held down by a key event meanwhile changes what a first level types.
//
// Pixel scrolling becomes clicks of wheel buttons 4/5 (vertical) and 6/7 (horizontal), carrying
// the remainders.
//
// Called from one thread at a time (the input service's queue), but for stopTyping() and
// resumeTyping(). The poster reads and drops the events of its connection, so give it a
// connection that nobody else reads events from.
class XTestPoster final : public EventPoster {
  public:
    // Pixels of scrolling per wheel click.
    static constexpr int kPixelsPerWheelClick = 40;
    // At most this many clicks per wheel and event, so that a huge scroll cannot flood the server.
    static constexpr int kMaxWheelClicksPerEvent = 100;
    // How long a character stays bound to a spare level after the server has taken its press,
    // at least, so that the receiving application has translated the press before the mapping
    // changes again, even when it (or the machine) is busy for a while. Stop waits this long at
    // most for the last characters typed.
    static constexpr std::chrono::milliseconds kBindingHold{1000};
    // A spare keycode unused for this long gets its own symbols back.
    static constexpr std::chrono::milliseconds kRestoreAfter{3000};
    static_assert(kRestoreAfter > kBindingHold);
    // A change of the mapping comes at least this long after the last key press, so that an
    // application translating that press has read the mapping it needs for it, and asked to
    // hear of changes, before the next change.
    static constexpr std::chrono::milliseconds kMappingSettle{50};

    // Throws std::system_error when the server lacks the XTest extension.
    explicit XTestPoster(std::shared_ptr<x11::X11Display> display);
    ~XTestPoster() override;

    Point pointerLocation() override;
    void post(const InputEvent& event) override;
    void stopTyping() override;
    void resumeTyping() override;
    // Gives every spare keycode back, after the holds of the last characters.
    void restoreKeyboard() override;

  private:
    using Clock = std::chrono::steady_clock;

    // A spare keycode that holds symbols of ours.
    struct Binding {
        xcb_keycode_t keycode;
        std::vector<xcb_keysym_t> original;     // its symbols before
        std::array<xcb_keysym_t, 2> symbols{};  // ours, by level
        std::array<Clock::time_point, 2>
            used{};                     // by level: when its last press reached the server
        std::array<bool, 2> planned{};  // by level: to be pressed in the text being typed
    };
    // How a character is typed: a keycode pressed at a level (1 with Shift).
    struct Tap {
        xcb_keycode_t keycode;
        int level;
    };

    void drainEvents();
    void refreshKeyboardMapping(bool force = false);
    std::optional<xcb_keycode_t> keycodeFor(xcb_keysym_t keysym, int column) const;
    void setMapping(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& keysyms);
    std::vector<xcb_keysym_t> row(xcb_keycode_t keycode) const;
    Binding* bindingOf(xcb_keycode_t keycode);
    bool held(xcb_keycode_t keycode) const;
    // The tap for keysym: a key that types it, or a spare level bound to it now. Nothing when no
    // level is free; then *freeAt says when one will be (max: never).
    std::optional<Tap> tapFor(char32_t codePoint, xcb_keysym_t keysym, bool canShift,
                              Clock::time_point* freeAt);
    std::optional<Tap> bindSpare(xcb_keysym_t keysym,
                                 std::optional<std::array<xcb_keysym_t, 2>> wholeKey,
                                 Clock::time_point* freeAt);
    // A round trip: what was sent before it has been carried out by the server.
    void sync();
    void markUsed(xcb_keycode_t keycode, int level, Clock::time_point at);
    // Sleeps until `until` or until typing is stopped; returns whether it was stopped.
    bool waitUnlessStopped(Clock::time_point until);
    void restoreIdleBindings(bool all);
    std::optional<Clock::time_point> nextRestore() const;
    // On restoreQueue_: restores idle bindings as they fall due, until stopping_.
    asio::awaitable<void> restorer();
    // Any thread: has the restorer look at the bindings again.
    void wakeRestorer();
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    void moveTo(Point p);
    void moveBeforeButton(Point p);
    void key(std::uint16_t keyCode, bool down);
    void typeText(const std::string& text);
    void scroll(std::int32_t vertical, std::int32_t horizontal);

    std::shared_ptr<x11::X11Display> display_;
    xcb_connection_t* connection_;

    // Set by stopTyping(); typing waits on typingChanged_ under typingMutex_.
    std::atomic<bool> typingStopped_ = false;
    std::mutex typingMutex_;
    std::condition_variable typingChanged_;
    std::atomic<bool> stopping_ = false;  // the destructor has begun: the restorer ends

    // Everything below is guarded by mutex_: the caller's thread and the restorer share it. The
    // restorer only tries it, so that it never holds a blocking thread while a text is typed.
    std::mutex mutex_;

    // The keyboard mapping as last read (and as changed by us since).
    bool mappingStale_ = true;
    xcb_keycode_t minKeycode_ = 8;
    xcb_keycode_t maxKeycode_ = 8;
    int keysymsPerKeycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;

    std::vector<Binding> bindings_;
    Clock::time_point lastPress_{};  // of a key, when it was sent
    // Keys pressed by key events and not released yet: virtual key code and the keycode pressed.
    std::vector<std::pair<std::uint16_t, xcb_keycode_t>> pressedKeys_;

    std::int64_t verticalRemainder_ = 0;
    std::int64_t horizontalRemainder_ = 0;

    SerialQueue restoreQueue_;
    // On restoreQueue_ only. Shared with the wake-ups still queued when the poster goes.
    const std::shared_ptr<asio::steady_timer> restoreTimer_ =
        std::make_shared<asio::steady_timer>(restoreQueue_.executor());
    std::future<void> restorerDone_;  // last: started once everything above exists
};
}  // namespace harrowlin::agent
