#include "harrowlin/input/xtest_poster.h"

#include <utf8proc.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "harrowlin/input/input_service.h"
#include "harrowlin/input/key_symbols.h"

namespace harrowlin::agent {
namespace {

constexpr xcb_keysym_t kShiftL = 0xffe1;
constexpr std::uint8_t kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3;
constexpr std::uint8_t kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// X coordinates are 16-bit; a point beyond them is pinned to the edge of that range.
std::int16_t pixel(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

std::uint8_t xButton(EventType type) {
    switch (type) {
        case EventType::rightMouseDown:
        case EventType::rightMouseUp:
        case EventType::rightMouseDragged:
            return kButtonRight;
        case EventType::otherMouseDown:
        case EventType::otherMouseUp:
        case EventType::otherMouseDragged:
            return kButtonMiddle;
        default:
            return kButtonLeft;
    }
}

}  // namespace

XTestPoster::XTestPoster(std::shared_ptr<x11::X11Display> display)
    : display_(std::move(display)), connection_(display_->connection()) {
    if (!display_->hasExtension(xcb_test_id))
        throw std::system_error(XCB_CONN_CLOSED_EXT_NOTSUPPORTED, x11::connectionErrorCategory(),
                                "XTEST on " + display_->displayName());
    refreshKeyboardMapping();
    restorerDone_ = asio::co_spawn(restoreQueue_.executor(), restorer(), asio::use_future);
}

XTestPoster::~XTestPoster() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeRestorer();
    // Its failure is not rethrown: a restorer that the X connection failed under only stopped
    // early, and what it left bound goes back below.
    restorerDone_.wait();
    std::lock_guard lock(mutex_);
    // Nothing stays pressed on a keycode whose symbols are about to change back.
    for (const auto& [keyCode, keycode] : pressedKeys_) fake(XCB_KEY_RELEASE, keycode);
    pressedKeys_.clear();
    restoreIdleBindings(true);
    // Done when the server has it, not merely when it is sent.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

Point XTestPoster::pointerLocation() {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_query_pointer_reply(connection_,
                                          xcb_query_pointer(connection_, display_->root()), &error);
    std::free(error);
    if (reply == nullptr) return {0, 0};
    const Point p{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
    std::free(reply);
    return p;
}

void XTestPoster::post(const InputEvent& event) {
    std::unique_lock lock(mutex_);
    drainEvents();
    switch (event.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            moveTo(event.position);
            break;
        case EventType::leftMouseDown:
        case EventType::rightMouseDown:
        case EventType::otherMouseDown:
            moveBeforeButton(event.position);
            fake(XCB_BUTTON_PRESS, xButton(event.type));
            break;
        case EventType::leftMouseUp:
        case EventType::rightMouseUp:
        case EventType::otherMouseUp:
            moveBeforeButton(event.position);
            fake(XCB_BUTTON_RELEASE, xButton(event.type));
            break;
        case EventType::keyDown:
        case EventType::keyUp:
            if (!event.text.empty()) {
                // The text is typed whole with its key-down; its key-up has nothing left to do.
                if (event.type == EventType::keyDown) typeText(event.text);
            } else {
                key(event.keyCode, event.type == EventType::keyDown);
            }
            break;
        case EventType::scrollWheel:
            scroll(event.wheel1, event.wheel2);
            break;
    }
    xcb_flush(connection_);
    // The restorer may wait with no deadline, or for a key that has just been released.
    const bool bindings = !bindings_.empty();
    lock.unlock();
    if (bindings) wakeRestorer();
}

void XTestPoster::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME, display_->root(), x, y, 0);
}

void XTestPoster::moveTo(Point p) {
    fake(XCB_MOTION_NOTIFY, 0, pixel(p.x), pixel(p.y));
}

void XTestPoster::moveBeforeButton(Point p) {
    // A button event happens where it says; move there unless the pointer is there already (a
    // move in place would still reach applications as a motion event).
    const Point now = pointerLocation();
    if (pixel(now.x) != pixel(p.x) || pixel(now.y) != pixel(p.y)) moveTo(p);
}

void XTestPoster::drainEvents() {
    // Nothing here asks for events, but the server sends every client MappingNotify, and errors
    // of our unchecked requests arrive the same way; unread, they would pile up.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) mappingStale_ = true;
        std::free(event);
    }
}

void XTestPoster::refreshKeyboardMapping(bool force) {
    if (!mappingStale_ && !force) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(
            connection_, setup->min_keycode,
            static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        &error);
    std::free(error);
    if (reply == nullptr) return;  // keep what we had; the next key tries again
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
    keysymsPerKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    mappingStale_ = false;
    // A keycode of ours that another client has given other symbols (a new layout) is theirs
    // now: it is neither bound again nor given back its old symbols. Only the levels we set are
    // compared: the server fills in the rest (the other columns, and the capital of a lone small
    // letter).
    std::erase_if(bindings_, [this](const Binding& b) {
        const auto now = row(b.keycode);
        for (std::size_t level = 0; level < 2; ++level)
            if (b.symbols[level] != 0 && (now.size() <= level || now[level] != b.symbols[level]))
                return true;
        return false;
    });
}

// The keycode whose given column holds keysym; column -1 searches the columns in order.
std::optional<xcb_keycode_t> XTestPoster::keycodeFor(xcb_keysym_t keysym, int column) const {
    if (keysymsPerKeycode_ == 0) return std::nullopt;
    const int count = static_cast<int>(keysyms_.size()) / keysymsPerKeycode_;
    const int first = column < 0 ? 0 : column, last = column < 0 ? keysymsPerKeycode_ - 1 : column;
    for (int col = first; col <= last && col < keysymsPerKeycode_; ++col)
        for (int i = 0; i < count; ++i)
            if (keysyms_[static_cast<std::size_t>(i * keysymsPerKeycode_ + col)] == keysym)
                return static_cast<xcb_keycode_t>(minKeycode_ + i);
    return std::nullopt;
}

std::vector<xcb_keysym_t> XTestPoster::row(xcb_keycode_t keycode) const {
    const auto per = static_cast<std::size_t>(keysymsPerKeycode_);
    const std::size_t at = static_cast<std::size_t>(keycode - minKeycode_) * per;
    if (keycode < minKeycode_ || at + per > keysyms_.size()) return {};
    return {keysyms_.begin() + static_cast<std::ptrdiff_t>(at),
            keysyms_.begin() + static_cast<std::ptrdiff_t>(at + per)};
}

void XTestPoster::setMapping(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& keysyms) {
    xcb_change_keyboard_mapping(connection_, 1, keycode,
                                static_cast<std::uint8_t>(keysymsPerKeycode_), keysyms.data());
    std::copy(keysyms.begin(), keysyms.end(),
              keysyms_.begin() +
                  static_cast<std::ptrdiff_t>((keycode - minKeycode_) * keysymsPerKeycode_));
}

XTestPoster::Binding* XTestPoster::bindingOf(xcb_keycode_t keycode) {
    auto it = std::find_if(bindings_.begin(), bindings_.end(),
                           [keycode](const Binding& b) { return b.keycode == keycode; });
    return it == bindings_.end() ? nullptr : &*it;
}

// Binds keysym to a spare level: the first level when wholeKey (and the second as well, so that a
// held Shift does not matter), else either of the first two levels. Returns the keycode and the
// level to press it at.
std::optional<std::pair<xcb_keycode_t, int>> XTestPoster::bindSpare(xcb_keysym_t keysym,
                                                                    bool wholeKey) {
    if (keysymsPerKeycode_ == 0) return std::nullopt;
    const int levels = std::min(keysymsPerKeycode_, 2);
    // Spare keycodes: those without any symbol, or bound by us and not held down.
    std::vector<xcb_keycode_t> spares;
    for (int k = maxKeycode_; k >= minKeycode_; --k) {
        const auto keycode = static_cast<xcb_keycode_t>(k);
        const auto symbols = row(keycode);
        if (bindingOf(keycode) != nullptr ? !held(keycode)
                                          : std::all_of(symbols.begin(), symbols.end(),
                                                        [](xcb_keysym_t s) { return s == 0; }))
            spares.push_back(keycode);
    }
    // A full keyboard mapping: borrow the last keycode; its symbols come back with the restore.
    if (spares.empty() && bindings_.empty()) spares.push_back(maxKeycode_);
    if (spares.empty()) return std::nullopt;

    // The level used longest ago (one never used first, first levels before second ones); for a
    // whole key, the key whose levels were.
    auto lastUse = [&](xcb_keycode_t k, int level) {
        const Binding* b = bindingOf(k);
        if (b == nullptr) return Clock::time_point{};
        return level < 0 ? std::max(b->used[0], b->used[1])
                         : b->used[static_cast<std::size_t>(level)];
    };
    std::optional<std::pair<xcb_keycode_t, int>> best;
    Clock::time_point bestUse = Clock::time_point::max();
    for (int level = 0; level < (wholeKey ? 1 : levels); ++level)
        for (const auto k : spares)
            if (const auto use = lastUse(k, wholeKey ? -1 : level); use < bestUse) {
                best = {k, level};
                bestUse = use;
            }
    const auto [keycode, level] = *best;

    // Until the receiving application has translated the level's last press.
    if (bestUse != Clock::time_point{}) {
        xcb_flush(connection_);
        std::this_thread::sleep_until(bestUse + kBindingHold);
    }
    Binding* binding = bindingOf(keycode);
    if (binding == nullptr) binding = &bindings_.emplace_back(Binding{keycode, row(keycode)});
    if (wholeKey)
        binding->symbols = {keysym, levels > 1 ? keysym : 0};
    else
        binding->symbols[static_cast<std::size_t>(level)] = keysym;
    std::vector<xcb_keysym_t> symbols(static_cast<std::size_t>(keysymsPerKeycode_), 0);
    std::copy_n(binding->symbols.begin(), levels, symbols.begin());
    setMapping(keycode, symbols);
    return best;
}

// Notes that the press (or release) just posted on keycode at level (-1: either) has reached the
// server, if keycode is one of ours: the level's hold starts now.
void XTestPoster::markUsed(xcb_keycode_t keycode, int level) {
    Binding* binding = bindingOf(keycode);
    if (binding == nullptr) return;
    // A round trip, so that a server that is slow to read our requests does not use up the hold.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    const auto now = Clock::now();
    if (level != 1) binding->used[0] = now;
    if (level != 0) binding->used[1] = now;
}

bool XTestPoster::held(xcb_keycode_t keycode) const {
    return std::any_of(pressedKeys_.begin(), pressedKeys_.end(),
                       [keycode](const auto& pressed) { return pressed.second == keycode; });
}

std::optional<XTestPoster::Clock::time_point> XTestPoster::nextRestore() const {
    std::optional<Clock::time_point> next;
    for (const auto& b : bindings_) {
        if (held(b.keycode)) continue;  // the release wakes the restorer
        const auto at = std::max(b.used[0], b.used[1]) + kRestoreAfter;
        if (!next || at < *next) next = at;
    }
    return next;
}

// Gives keycodes of ours their symbols back: those unused for kRestoreAfter and not held, or all
// of them (once their holds have passed).
void XTestPoster::restoreIdleBindings(bool all) {
    const auto now = Clock::now();
    auto due = [&](const Binding& b) {
        return all || (now >= std::max(b.used[0], b.used[1]) + kRestoreAfter && !held(b.keycode));
    };
    if (std::none_of(bindings_.begin(), bindings_.end(), due)) return;
    // Read afresh: a keycode that another client has changed meanwhile is left to it.
    drainEvents();
    refreshKeyboardMapping(true);
    xcb_flush(connection_);
    for (auto it = bindings_.begin(); it != bindings_.end();) {
        if (!due(*it)) {
            ++it;
            continue;
        }
        std::this_thread::sleep_until(std::max(it->used[0], it->used[1]) + kBindingHold);
        setMapping(it->keycode, it->original);
        it = bindings_.erase(it);
    }
    xcb_flush(connection_);
}

asio::awaitable<void> XTestPoster::restorer() {
    for (;;) {
        std::optional<Clock::time_point> at;
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) co_return;
            at = nextRestore();
        }
        // A wake-up cancels the wait, and the bindings are looked at again.
        restoreTimer_->expires_at(at.value_or(Clock::time_point::max()));
        co_await restoreTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
        const std::lock_guard lock(mutex_);
        if (stopping_) co_return;
        restoreIdleBindings(false);
    }
}

void XTestPoster::wakeRestorer() {
    asio::post(restoreQueue_.executor(), [timer = std::weak_ptr(restoreTimer_)] {
        if (auto held = timer.lock()) held->cancel();
    });
}

void XTestPoster::key(std::uint16_t keyCode, bool down) {
    // A key that is down goes up on the keycode it went down on, whatever the mapping says now.
    auto pressed = std::find_if(pressedKeys_.begin(), pressedKeys_.end(),
                                [keyCode](const auto& p) { return p.first == keyCode; });
    if (pressed != pressedKeys_.end()) {
        const xcb_keycode_t keycode = pressed->second;
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
        if (!down) pressedKeys_.erase(pressed);
        markUsed(keycode, -1);
        return;
    }
    const auto keysym = key_symbols::forVirtualKey(keyCode);
    if (!keysym) return;
    refreshKeyboardMapping();
    std::optional<xcb_keycode_t> keycode = keycodeFor(*keysym, 0);
    if (!keycode && down && keycodeFor(*keysym, -1)) {
        // The symbol is only on a level that a modifier selects (the keypad's digits sit on the
        // NumLock level): a spare keycode that holds it alone types it whatever the modifiers.
        if (const auto spare = bindSpare(*keysym, true)) keycode = spare->first;
    }
    if (!keycode) return;
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
    if (down) pressedKeys_.emplace_back(keyCode, *keycode);
    markUsed(*keycode, -1);
}

void XTestPoster::typeText(const std::string& text) {
    refreshKeyboardMapping();
    const auto shift = keycodeFor(kShiftL, -1);
    auto tap = [this, &shift](xcb_keycode_t keycode, int level) {
        if (level == 1) fake(XCB_KEY_PRESS, *shift);
        fake(XCB_KEY_PRESS, keycode);
        fake(XCB_KEY_RELEASE, keycode);
        if (level == 1) fake(XCB_KEY_RELEASE, *shift);
        markUsed(keycode, level);
    };
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t codePoint = -1;
        const auto length = utf8proc_iterate(
            bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
        if (length <= 0) {  // not UTF-8: skip the byte
            ++at;
            continue;
        }
        at += static_cast<std::size_t>(length);
        const auto keysym = key_symbols::forCodePoint(static_cast<char32_t>(codePoint));
        if (!keysym) continue;
        if (const auto keycode = keycodeFor(*keysym, 0)) {
            tap(*keycode, 0);
        } else if (const auto shifted = keycodeFor(*keysym, 1); shifted && shift) {
            tap(*shifted, 1);
        } else if (const auto spare = bindSpare(*keysym, !shift)) {
            // Without a Shift key only first levels can be typed.
            tap(spare->first, spare->second);
        }
    }
    // The bindings stay: the restorer gives the keycodes back once they are idle.
}

void XTestPoster::scroll(std::int32_t vertical, std::int32_t horizontal) {
    auto clicks = [this](std::int64_t& remainder, std::int32_t pixels, std::uint8_t positive,
                         std::uint8_t negative) {
        remainder += pixels;
        const std::int64_t whole = remainder / kPixelsPerWheelClick;  // toward zero
        remainder -= whole * kPixelsPerWheelClick;
        const std::uint8_t button = whole > 0 ? positive : negative;
        const std::int64_t count =
            std::min<std::int64_t>(whole < 0 ? -whole : whole, kMaxWheelClicksPerEvent);
        for (std::int64_t i = 0; i < count; ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
    };
    // Positive amounts scroll up and left, as on the client's platform.
    clicks(verticalRemainder_, vertical, kWheelUp, kWheelDown);
    clicks(horizontalRemainder_, horizontal, kWheelLeft, kWheelRight);
}

// Defined here rather than beside the service, so that only this file depends on X11.
std::shared_ptr<InputService> InputService::createForX11(const std::string& displayName) {
    auto display = std::make_shared<x11::X11Display>(displayName);
    return std::make_shared<InputService>(std::make_shared<XTestPoster>(display), display);
}

}  // namespace harrowlin::agent
