#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harrowlin/protocol/raw_value.h"

namespace harrowlin::protocol {

// A position on the active display as fractions: (0, 0) top left, (1, 1) bottom right.
struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
};

enum class MouseButton : std::uint8_t { left, right, middle };

enum class KeyAction : std::uint8_t { down, up, press };

template <>
struct RawValues<MouseButton> {
    static constexpr std::pair<MouseButton, std::string_view> table[] = {
        {MouseButton::left, "left"},
        {MouseButton::right, "right"},
        {MouseButton::middle, "middle"}};
};

template <>
struct RawValues<KeyAction> {
    static constexpr std::pair<KeyAction, std::string_view> table[] = {
        {KeyAction::down, "down"}, {KeyAction::up, "up"}, {KeyAction::press, "press"}};
};

// "input.mouse_move": move the pointer to a position.
struct MouseMoveCommand {
    Point position;

    bool operator==(const MouseMoveCommand&) const = default;
};

// "input.mouse_move_by": move the pointer by display points (x right, y down).
struct MouseMoveByCommand {
    double deltaX = 0;
    double deltaY = 0;

    bool operator==(const MouseMoveByCommand&) const = default;
};

// "input.click": click a button at a position, or where the pointer is.
struct MouseClickCommand {
    std::optional<Point> position;
    MouseButton button = MouseButton::left;

    bool operator==(const MouseClickCommand&) const = default;
};

// "input.mouse_button": press (down) or release a button, after moving to position if given.
struct MouseButtonCommand {
    std::optional<Point> position;
    MouseButton button = MouseButton::left;
    bool down = false;

    bool operator==(const MouseButtonCommand&) const = default;
};

// "input.key": a key event by the client's virtual key code.
struct KeyCommand {
    std::uint16_t keyCode = 0;
    KeyAction action = KeyAction::press;

    bool operator==(const KeyCommand&) const = default;
};

// "input.text": text to type as it stands.
struct TypeTextCommand {
    std::string text;

    bool operator==(const TypeTextCommand&) const = default;
};

// "input.scroll": scroll amounts in pixels.
struct ScrollCommand {
    double deltaX = 0;
    double deltaY = 0;

    bool operator==(const ScrollCommand&) const = default;
};

// "input.drag": press at from, move to to, release there.
struct DragCommand {
    Point from;
    Point to;
    MouseButton button = MouseButton::left;

    bool operator==(const DragCommand&) const = default;
};

}  // namespace harrowlin::protocol
