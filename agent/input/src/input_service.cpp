#include "harrowlin/input/input_service.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "harrowlin/net/thread_check.h"

namespace harrowlin::agent {
namespace {

enum class Phase { down, up, dragged };

EventType mouseEventType(MouseButton button, Phase phase) {
    switch (button) {
        case MouseButton::right:
            return phase == Phase::down ? EventType::rightMouseDown
                   : phase == Phase::up ? EventType::rightMouseUp
                                        : EventType::rightMouseDragged;
        case MouseButton::center:
            return phase == Phase::down ? EventType::otherMouseDown
                   : phase == Phase::up ? EventType::otherMouseUp
                                        : EventType::otherMouseDragged;
        default:
            return phase == Phase::down ? EventType::leftMouseDown
                   : phase == Phase::up ? EventType::leftMouseUp
                                        : EventType::leftMouseDragged;
    }
}

}  // namespace

InputService::InputService(std::shared_ptr<EventPoster> poster,
                           std::shared_ptr<x11::DisplayDirectory> displays)
    : poster_(std::move(poster)), displays_(std::move(displays)) {}

InputService::~InputService() = default;

asio::awaitable<void> InputService::start() {
    poster_->resumeTyping();
    log_.info("input-service started");
    co_return;
}

asio::awaitable<void> InputService::stop() {
    // At once, not behind a text being typed: it ends at its next character.
    poster_->stopTyping();
    co_await runOn(queue_.executor(), [this] {
        releaseAll();
        poster_->restoreKeyboard();
    });
    log_.info("input-service stopped");
}

void InputService::releaseHeldInput() {
    asio::post(queue_.executor(), [this] { releaseAll(); });
}

void InputService::releaseAll() {
    assertOnStrand(queue_);
    for (const std::uint16_t keyCode : std::exchange(keysDown_, {})) {
        InputEvent event;
        event.type = EventType::keyUp;
        event.keyCode = keyCode;
        poster_->post(event);
    }
    const auto buttons = std::exchange(buttonsDown_, {});
    if (!buttons.empty()) {
        const Point at = poster_->pointerLocation();
        for (const MouseButton button : buttons)
            postMouse(mouseEventType(button, Phase::up), at, button);
    }
    heldButton_.reset();
}

void InputService::postMouse(EventType type, Point at, MouseButton button) {
    assertOnStrand(queue_);
    InputEvent event;
    event.type = type;
    event.position = at;
    event.button = button;
    poster_->post(event);
}

void InputService::postMove(Point to) {
    assertOnStrand(queue_);
    if (heldButton_)
        postMouse(mouseEventType(*heldButton_, Phase::dragged), to, *heldButton_);
    else
        postMouse(EventType::mouseMoved, to, MouseButton::left);
}

Point InputService::clampToMainDisplay(Point p) const {
    std::optional<x11::DisplayGeometry> main;
    try {
        main = x11::mainDisplay(displays_->displays());
    } catch (const std::exception&) {
        // No display list (the server went away): the move goes where it was aimed, unclamped.
    }
    if (!main || main->width <= 0 || main->height <= 0) return p;
    const double minX = main->x, minY = main->y;
    const double maxX = minX + main->width, maxY = minY + main->height;
    return {std::min(std::max(p.x, minX), maxX - 1), std::min(std::max(p.y, minY), maxY - 1)};
}

asio::awaitable<void> InputService::moveMouse(Point to) {
    co_await runOn(queue_.executor(), [this, to] { postMove(to); });
}

asio::awaitable<void> InputService::setButton(MouseButton button, bool down) {
    co_await runOn(queue_.executor(), [this, button, down] {
        const Point at = poster_->pointerLocation();
        if (down) {
            postMouse(mouseEventType(button, Phase::down), at, button);
            heldButton_ = button;
            buttonsDown_.insert(button);
        } else {
            postMouse(mouseEventType(button, Phase::up), at, button);
            if (heldButton_ == button) heldButton_.reset();
            buttonsDown_.erase(button);
        }
    });
}

asio::awaitable<void> InputService::moveMouseBy(double dx, double dy) {
    co_await runOn(queue_.executor(), [this, dx, dy] {
        const Point from = poster_->pointerLocation();
        postMove(clampToMainDisplay({from.x + dx, from.y + dy}));
    });
}

asio::awaitable<void> InputService::clickAtCursor(MouseButton button) {
    co_await runOn(queue_.executor(), [this, button] {
        const Point at = poster_->pointerLocation();
        postMouse(mouseEventType(button, Phase::down), at, button);
        postMouse(mouseEventType(button, Phase::up), at, button);
    });
}

asio::awaitable<void> InputService::click(Point at, MouseButton button) {
    co_await runOn(queue_.executor(), [this, at, button] {
        postMouse(mouseEventType(button, Phase::down), at, button);
        postMouse(mouseEventType(button, Phase::up), at, button);
    });
}

asio::awaitable<void> InputService::leftClick(Point at) {
    co_await click(at, MouseButton::left);
}

asio::awaitable<void> InputService::key(std::uint16_t keyCode, bool down) {
    co_await runOn(queue_.executor(), [this, keyCode, down] {
        InputEvent event;
        event.type = down ? EventType::keyDown : EventType::keyUp;
        event.keyCode = keyCode;
        poster_->post(event);
        if (down) {
            keysDown_.insert(keyCode);
        } else {
            keysDown_.erase(keyCode);
        }
    });
}

asio::awaitable<void> InputService::pressKey(std::uint16_t keyCode) {
    co_await runOn(queue_.executor(), [this, keyCode] {
        InputEvent event;
        event.type = EventType::keyDown;
        event.keyCode = keyCode;
        poster_->post(event);
        event.type = EventType::keyUp;
        poster_->post(event);
        keysDown_.erase(keyCode);  // a press of a held key lets go of it too
    });
}

asio::awaitable<void> InputService::typeText(std::string text) {
    if (text.size() > kMaxTextBytes)
        throw std::length_error("text too long to type: " + std::to_string(text.size()) +
                                " bytes, at most " + std::to_string(kMaxTextBytes));
    if (text.empty()) co_return;
    // The whole text rides on one key-down/key-up pair of virtual key 0; the poster types it.
    // (A named function object: see runOn about lambdas with captured strings.)
    auto work = [this, text = std::move(text)] {
        InputEvent event;
        event.type = EventType::keyDown;
        event.text = text;
        poster_->post(event);
        event.type = EventType::keyUp;
        poster_->post(event);
    };
    co_await runOn(queue_.executor(), std::move(work));
}

std::int32_t InputService::scrollAmount(double delta) {
    if (std::isnan(delta)) return 0;
    constexpr double lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double highest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(delta), lowest, highest));
}

asio::awaitable<void> InputService::scroll(double deltaX, double deltaY) {
    co_await runOn(queue_.executor(), [this, deltaX, deltaY] {
        InputEvent event;
        event.type = EventType::scrollWheel;
        event.wheel1 = scrollAmount(deltaY);
        event.wheel2 = scrollAmount(deltaX);
        poster_->post(event);
    });
}

asio::awaitable<void> InputService::drag(Point from, Point to, MouseButton button) {
    co_await runOn(queue_.executor(), [this, from, to, button] {
        postMouse(mouseEventType(button, Phase::down), from, button);
        postMouse(mouseEventType(button, Phase::dragged), to, button);
        postMouse(mouseEventType(button, Phase::up), to, button);
    });
}

}  // namespace harrowlin::agent
