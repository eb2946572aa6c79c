#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/agent_service.h"
#include "harrowlin/core/async.h"
#include "harrowlin/input/event_poster.h"
#include "harrowlin/x11/display_directory.h"

namespace harrowlin::agent {

// Drives the pointer and the keyboard for a remote client. Its state is what it holds pressed: the
// keys put down through key() and the buttons through setButton(); the last button pressed turns
// pointer moves into drags of that button. A client that goes away leaves nothing pressed:
// releaseHeldInput() lets go of all of it, and so does stop().
// Every operation runs on the service's own queue, one at a time, and never fails; the events of
// one operation (the two of a click, the three of a drag) are posted back to back.
class InputService final : public AgentService {
  public:
    // The longest text typeText takes, in UTF-8 bytes: far beyond any text a person has typed
    // for them (typing this much takes minutes already), short of one that holds the service for
    // hours.
    static constexpr std::size_t kMaxTextBytes = 64 * 1024;

    // displays gives the main display, to which relative moves are kept.
    InputService(std::shared_ptr<EventPoster> poster,
                 std::shared_ptr<x11::DisplayDirectory> displays);
    ~InputService() override;

    // The service over the X server of `displayName` (DISPLAY when empty): XTest events and the
    // RandR main display. Throws std::system_error when the display cannot be used.
    static std::shared_ptr<InputService> createForX11(const std::string& displayName = {});

    const std::string& name() const override { return name_; }
    asio::awaitable<void> start() override;
    // Ends a text being typed at once (between two characters; texts still queued type nothing
    // until the next start), releases what is held pressed and restores the keyboard.
    asio::awaitable<void> stop() override;

    // Releases every key and button held pressed, after the operations already queued. Any
    // thread; returns at once.
    void releaseHeldInput();

    // A plain move, or a drag of the held button; the point is not clamped.
    asio::awaitable<void> moveMouse(Point to);
    // Presses or releases `button` where the pointer is. A press makes it the held button; a
    // release forgets it only when it is the held one.
    asio::awaitable<void> setButton(MouseButton button, bool down);
    // Moves by (dx, dy) from the pointer, kept on the main display's last pixel row and column.
    asio::awaitable<void> moveMouseBy(double dx, double dy);
    asio::awaitable<void> clickAtCursor(MouseButton button);
    // Down then up at `at`; the held button is neither read nor changed.
    asio::awaitable<void> click(Point at, MouseButton button);
    asio::awaitable<void> leftClick(Point at);
    asio::awaitable<void> key(std::uint16_t keyCode, bool down);
    asio::awaitable<void> pressKey(std::uint16_t keyCode);
    // One key-down and one key-up event carrying the whole text; nothing for the empty text.
    // Throws std::length_error for a text longer than kMaxTextBytes.
    asio::awaitable<void> typeText(std::string text);
    // Scroll amounts in pixels: the fraction is dropped toward zero and values beyond the 32-bit
    // range are clamped to it (NaN counts as 0).
    asio::awaitable<void> scroll(double deltaX, double deltaY);
    // Down at `from`, dragged to `to`, up at `to`: three events. The held button is not touched.
    asio::awaitable<void> drag(Point from, Point to, MouseButton button);

    // The whole-pixel scroll amount of a delta: truncated toward zero, clamped to 32 bits.
    static std::int32_t scrollAmount(double delta);

  private:
    void postMouse(EventType type, Point at, MouseButton button);
    void postMove(Point to);
    Point clampToMainDisplay(Point p) const;
    void releaseAll();

    const std::string name_ = "input-service";
    const AgentLog log_{"input"};
    const std::shared_ptr<EventPoster> poster_;
    const std::shared_ptr<x11::DisplayDirectory> displays_;
    // Only touched on queue_.
    std::optional<MouseButton> heldButton_;
    std::set<std::uint16_t> keysDown_;
    std::set<MouseButton> buttonsDown_;
    SerialQueue queue_;  // last, so it drains before the fields above go
};

}  // namespace harrowlin::agent
