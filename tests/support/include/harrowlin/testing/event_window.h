#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harrowlin::testing {

// A window covering the whole screen of an X display, holding the keyboard focus, that records
// the pointer and key events it receives: another application, as input injection sees it.
//
// Its own thread reads the events through Xlib and translates keys as an Xlib application does:
// XRefreshKeyboardMapping on each MappingNotify, XLookupString on each key event (so Xlib fetches
// the mapping changes when it next translates a key, and Shift, Lock and NumLock select levels
// as the server's keyboard description says). lag makes it a busy application: whenever events
// come, it gets to them that much later, and translates the keys with the mapping of that moment.
class EventWindow {
  public:
    struct Event {
        enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease };
        Kind kind = Kind::motion;
        std::int16_t x = 0;  // root-window position of the pointer
        std::int16_t y = 0;
        std::uint8_t detail = 0;   // button number or keycode
        std::uint16_t state = 0;   // modifier and button mask before the event
        std::uint32_t keysym = 0;  // keys: the symbol the mapping gives
        std::string text;          // key presses: the UTF-8 text the symbol types, if any
        std::chrono::steady_clock::time_point received;
    };

    explicit EventWindow(const std::string& displayName,
                         std::chrono::milliseconds lag = std::chrono::milliseconds(0));
    ~EventWindow();
    EventWindow(const EventWindow&) = delete;
    EventWindow& operator=(const EventWindow&) = delete;

    // The events so far, and forgetting them.
    std::vector<Event> events() const;
    std::vector<Event> takeEvents();
    // Waits until done(events so far) holds or the timeout passes; returns the events either way.
    std::vector<Event> waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::vector<Event> waitForCount(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The text of the key presses so far.
    static std::string typedText(const std::vector<Event>& events);

    // The server's keyboard mapping, read afresh: perKeycode symbols for each keycode from
    // minKeycode on. Empty when it cannot be read.
    struct KeyboardMapping {
        std::uint8_t minKeycode = 0;
        int perKeycode = 0;
        std::vector<std::uint32_t> keysyms;
    };
    KeyboardMapping keyboardMapping() const;

    // The pointer position as the server reports it.
    std::pair<int, int> pointer() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace harrowlin::testing
