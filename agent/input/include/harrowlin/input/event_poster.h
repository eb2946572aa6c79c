#pragma once

#include <cstdint>
#include <string>

namespace harrowlin::agent {

// A position in root-window pixels (origin at the top-left corner of the screen, y downward).
struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
};

// The pointer buttons the service distinguishes. Any other value is treated as the left button.
enum class MouseButton : std::uint32_t { left = 0, right = 1, center = 2 };

// What one posted event does. The numbers are those the phone client's platform uses for the same
// events, so that recorded sequences read the same on both ends.
enum class EventType : std::uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

// One synthetic input event. Mouse events use position and button; keyboard events use keyCode
// (a virtual key code of the client's platform) or, when text is not empty, type that text instead
// of the key; scroll events use the two wheels, in pixels.
struct InputEvent {
    EventType type = EventType::mouseMoved;
    Point position;
    MouseButton button = MouseButton::left;
    std::uint16_t keyCode = 0;
    std::string text;         // UTF-8
    std::int32_t wheel1 = 0;  // vertical: positive scrolls up
    std::int32_t wheel2 = 0;  // horizontal: positive scrolls left

    bool operator==(const InputEvent&) const = default;
};

// Where the input service sends its events. Called from one thread at a time (the service's queue),
// but for stopTyping() and resumeTyping(), which any thread may call.
class EventPoster {
  public:
    virtual ~EventPoster() = default;

    // The pointer's current position; (0, 0) when it cannot be read.
    virtual Point pointerLocation() = 0;
    // Carries out one event. An event that cannot be expressed is skipped; nothing is reported.
    virtual void post(const InputEvent& event) = 0;
    // Ends the text being typed between two characters, and has texts posted afterwards typed
    // not at all, until resumeTyping().
    virtual void stopTyping() = 0;
    virtual void resumeTyping() = 0;
    // Undoes what typing changed of the keyboard (keys bound to characters), once an application
    // has had the time to read the last characters typed; typing changes it again as needed.
    virtual void restoreKeyboard() = 0;
};

}  // namespace harrowlin::agent
