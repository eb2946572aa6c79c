#pragma once

// What the pasteboard's selection server and reader share: the atoms they speak in, a property
// as read from a window, and the event pump they wait through.

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent::x11_selection {

using Clock = std::chrono::steady_clock;
using Data = std::shared_ptr<const protocol::Bytes>;

template <class T>
using Reply = x11::XcbPtr<T>;

// The atoms the pasteboard speaks in, interned once per connection.
struct Atoms {
    xcb_atom_t clipboard, targets, timestamp, utf8String, textPlainUtf8, text, imagePng, uriList,
        gnomeCopiedFiles, incr, timeProperty;
    // Our window's properties that conversions are delivered to, used in turn.
    std::array<xcb_atom_t, 4> readProperties{};

    explicit Atoms(x11::X11Display& display)
        : clipboard(display.atom("CLIPBOARD")),
          targets(display.atom("TARGETS")),
          timestamp(display.atom("TIMESTAMP")),
          utf8String(display.atom("UTF8_STRING")),
          textPlainUtf8(display.atom("text/plain;charset=utf-8")),
          text(display.atom("TEXT")),
          imagePng(display.atom("image/png")),
          uriList(display.atom("text/uri-list")),
          gnomeCopiedFiles(display.atom("x-special/gnome-copied-files")),
          incr(display.atom("INCR")),
          timeProperty(display.atom("HARROWLIN_TIME")) {
        for (std::size_t i = 0; i < readProperties.size(); ++i)
            readProperties[i] = display.atom("HARROWLIN_SELECTION_" + std::to_string(i));
    }
};

// A property as read from a window.
struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 8;
    protocol::Bytes data;
};

// Handles events, serving other applications meanwhile, until done() or the deadline. False when
// the deadline passed, the connection broke or the pasteboard is being destroyed. The parts below
// wait through it while the pasteboard's thread runs them.
class EventPump {
  public:
    virtual bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline) = 0;

  protected:
    ~EventPump() = default;
};

}  // namespace harrowlin::agent::x11_selection
