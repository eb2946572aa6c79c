#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "harrowlin/input/event_poster.h"
#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent {

// Posts input events to an X server through the XTest extension.
//
// Mouse events move the pointer (root-window pixels) and press or release buttons 1 (left),
// 3 (right) and 2 (centre). Key events press the keycode that the current keyboard mapping gives
// the key's keysym. Text is typed character by character: a character that no key types is bound
// for a moment to a spare keycode, pressed, and the mapping restored. Pixel scrolling becomes
// clicks of wheel buttons 4/5 (vertical) and 6/7 (horizontal), carrying the remainders.
//
// Called from one thread at a time (the input service's queue). The poster reads and drops the
// events of its connection, so give it a connection that nobody else reads events from.
class XTestPoster final : public EventPoster {
  public:
    // Pixels of scrolling per wheel click.
    static constexpr int kPixelsPerWheelClick = 40;
    // At most this many clicks per wheel and event, so that a huge scroll cannot flood the server.
    static constexpr int kMaxWheelClicksPerEvent = 100;
    // How long a character stays bound to a spare keycode after the server has taken its press,
    // so that the receiving application has read the new mapping before it changes again, even
    // when it (or the machine) is busy for a moment.
    static constexpr std::chrono::milliseconds kBindingHold{200};

    // Throws std::system_error when the server lacks the XTest extension.
    explicit XTestPoster(std::shared_ptr<x11::X11Display> display);
    ~XTestPoster() override;

    Point pointerLocation() override;
    void post(const InputEvent& event) override;

  private:
    struct Binding {
        xcb_keycode_t keycode;
        std::vector<xcb_keysym_t> original;
        std::chrono::steady_clock::time_point pressed;
    };

    void drainEvents();
    void refreshKeyboardMapping();
    std::optional<xcb_keycode_t> keycodeFor(xcb_keysym_t keysym, int column) const;
    void setMapping(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& keysyms);
    std::optional<xcb_keycode_t> bindSpare(xcb_keysym_t keysym);
    void restoreBindings();
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    void moveTo(Point p);
    void moveBeforeButton(Point p);
    void typeText(const std::string& text);
    void scroll(std::int32_t vertical, std::int32_t horizontal);

    std::shared_ptr<x11::X11Display> display_;
    xcb_connection_t* connection_;

    // The keyboard mapping as last read (and as changed by us since).
    bool mappingStale_ = true;
    xcb_keycode_t minKeycode_ = 8;
    xcb_keycode_t maxKeycode_ = 8;
    int keysymsPerKeycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;

    std::vector<Binding> bindings_;  // spare keycodes bound during the current text
    std::size_t nextSpare_ = 0;

    std::int64_t verticalRemainder_ = 0;
    std::int64_t horizontalRemainder_ = 0;
};

}  // namespace harrowlin::agent
