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

// The small and capital forms of a letter that has another case, as keysyms: the letter itself
// on its own side (a capital or title-case letter with its small form, a small letter with its
// capital). Nothing for a character without case.
std::optional<std::array<xcb_keysym_t, 2>> casePair(char32_t codePoint) {
    const auto cp = static_cast<utf8proc_int32_t>(codePoint);
    const utf8proc_int32_t lower = utf8proc_tolower(cp);
    const utf8proc_int32_t upper = lower != cp ? cp : utf8proc_toupper(cp);
    if (lower == upper) return std::nullopt;
    const auto small = key_symbols::forCodePoint(static_cast<char32_t>(lower));
    const auto capital = key_symbols::forCodePoint(static_cast<char32_t>(upper));
    if (!small || !capital) return std::nullopt;
    return std::array<xcb_keysym_t, 2>{*small, *capital};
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
    stopping_ = true;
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
    sync();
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

void XTestPoster::restoreKeyboard() {
    std::lock_guard lock(mutex_);
    restoreIdleBindings(true);
    sync();
}

void XTestPoster::stopTyping() {
    {
        const std::lock_guard lock(typingMutex_);
        typingStopped_ = true;
    }
    typingChanged_.notify_all();
}

void XTestPoster::resumeTyping() {
    const std::lock_guard lock(typingMutex_);
    typingStopped_ = false;
}

bool XTestPoster::waitUnlessStopped(Clock::time_point until) {
    std::unique_lock lock(typingMutex_);
    return typingChanged_.wait_until(lock, until, [this] { return typingStopped_.load(); });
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
    // compared: the server fills in the other columns.
    const auto levels = static_cast<std::size_t>(std::min(keysymsPerKeycode_, 2));
    std::erase_if(bindings_, [this, levels](const Binding& b) {
        const auto now = row(b.keycode);
        return now.size() < levels ||
               !std::equal(now.begin(), now.begin() + levels, b.symbols.begin());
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

// Binds keysym to a spare level, or, given wholeKey, a whole spare keycode to those two symbols
// (keysym twice, so that a held Shift does not matter, or the case pair of which keysym is one),
// pressed at keysym's level. A keycode new to us gets keysym on both levels even when one level
// is asked for, so that it never holds a symbol alone. Levels planned for the text being typed
// are not taken. When every candidate's hold is still running, binds nothing and sets *freeAt to
// the end of the earliest.
std::optional<XTestPoster::Tap> XTestPoster::bindSpare(
    xcb_keysym_t keysym, std::optional<std::array<xcb_keysym_t, 2>> wholeKey,
    Clock::time_point* freeAt) {
    *freeAt = Clock::time_point::max();
    if (keysymsPerKeycode_ == 0) return std::nullopt;
    const int levels = std::min(keysymsPerKeycode_, 2);
    if (levels < 2 && !wholeKey) wholeKey = {keysym, keysym};
    const std::array<xcb_keysym_t, 2> pair = wholeKey.value_or(std::array{keysym, keysym});
    const int pairLevel = pair[0] == keysym ? 0 : 1;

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

    // The candidate used longest ago (one never used first); for a level, second levels of our
    // keycodes before keycodes new to us, which whole keys need.
    auto lastUse = [&](xcb_keycode_t k, int level) -> std::optional<Clock::time_point> {
        const Binding* b = bindingOf(k);
        if (b == nullptr) return Clock::time_point{};
        if (level < 0) {
            if (b->planned[0] || b->planned[1]) return std::nullopt;
            return std::max(b->used[0], b->used[1]);
        }
        if (b->planned[static_cast<std::size_t>(level)]) return std::nullopt;
        return b->used[static_cast<std::size_t>(level)];
    };
    std::optional<Tap> best;
    Clock::time_point bestUse = Clock::time_point::max();
    bool bestIsNew = true;
    bool planned = false;  // a level was passed over for the text being typed
    const int firstLevel = wholeKey ? -1 : 1, lastLevel = wholeKey ? -1 : 0;
    for (const auto k : spares)
        for (int level = firstLevel; level >= lastLevel; --level) {
            const auto use = lastUse(k, level);
            if (!use) {
                planned = true;
                continue;
            }
            const bool isNew = bindingOf(k) == nullptr;
            if (*use < bestUse || (*use == bestUse && bestIsNew && !isNew)) {
                best = Tap{k, level};
                bestUse = *use;
                bestIsNew = isNew;
            }
        }
    if (!best) {
        // Free again once the text's presses have been read.
        if (planned) *freeAt = Clock::now() + kBindingHold;
        return std::nullopt;
    }
    if (bestUse != Clock::time_point{} && Clock::now() < bestUse + kBindingHold) {
        *freeAt = bestUse + kBindingHold;
        return std::nullopt;
    }

    // An application translating a key just pressed may be reading the whole mapping just now,
    // as Xlib does on its first key, and would not hear of a change made meanwhile.
    std::this_thread::sleep_until(lastPress_ + kMappingSettle);
    const xcb_keycode_t keycode = best->keycode;
    Binding* binding = bindingOf(keycode);
    Tap tap{keycode, 0};
    if (binding == nullptr) {
        binding = &bindings_.emplace_back(Binding{keycode, row(keycode)});
        binding->symbols = pair;
        tap.level = pairLevel;
    } else if (best->level < 0) {
        binding->symbols = pair;
        tap.level = pairLevel;
    } else {
        binding->symbols[static_cast<std::size_t>(best->level)] = keysym;
        tap.level = best->level;
    }
    std::vector<xcb_keysym_t> symbols(static_cast<std::size_t>(keysymsPerKeycode_), 0);
    std::copy_n(binding->symbols.begin(), levels, symbols.begin());
    setMapping(keycode, symbols);
    return tap;
}

std::optional<XTestPoster::Tap> XTestPoster::tapFor(char32_t codePoint, xcb_keysym_t keysym,
                                                    bool canShift, Clock::time_point* freeAt) {
    *freeAt = Clock::time_point::max();
    std::optional<Tap> tap;
    if (const auto keycode = keycodeFor(keysym, 0)) {
        tap = Tap{*keycode, 0};
    } else if (const auto shifted = keycodeFor(keysym, 1); shifted && canShift) {
        tap = Tap{*shifted, 1};
    } else if (!canShift) {
        // Without a Shift key only first levels can be typed.
        tap = bindSpare(keysym, std::array{keysym, keysym}, freeAt);
    } else {
        tap = bindSpare(keysym, casePair(codePoint), freeAt);
    }
    if (tap)
        if (Binding* b = bindingOf(tap->keycode))
            b->planned[static_cast<std::size_t>(tap->level)] = true;
    return tap;
}

void XTestPoster::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// Notes that a press (or release) on keycode at level (-1: either) reached the server at `at`,
// if keycode is one of ours: the level's hold starts then.
void XTestPoster::markUsed(xcb_keycode_t keycode, int level, Clock::time_point at) {
    Binding* binding = bindingOf(keycode);
    if (binding == nullptr) return;
    if (level != 1) binding->used[0] = at;
    if (level != 0) binding->used[1] = at;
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

// Gives keycodes of ours that no key event holds down their symbols back: those unused for
// kRestoreAfter, or all of them, once their holds have passed.
void XTestPoster::restoreIdleBindings(bool all) {
    const auto now = Clock::now();
    auto due = [&](const Binding& b) {
        return !held(b.keycode) && (all || now >= std::max(b.used[0], b.used[1]) + kRestoreAfter);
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
        // At most kBindingHold: the last press reached the server before now.
        if (all) std::this_thread::sleep_until(std::max(it->used[0], it->used[1]) + kBindingHold);
        setMapping(it->keycode, it->original);
        it = bindings_.erase(it);
    }
    xcb_flush(connection_);
}

asio::awaitable<void> XTestPoster::restorer() {
    for (;;) {
        if (stopping_) co_return;
        std::optional<Clock::time_point> at;
        {
            // A poster busy typing is not waited for: its end wakes the restorer.
            const std::unique_lock lock(mutex_, std::try_to_lock);
            if (lock.owns_lock()) {
                restoreIdleBindings(false);
                at = nextRestore();
            }
        }
        // A wake-up cancels the wait, and the bindings are looked at again.
        restoreTimer_->expires_at(at.value_or(Clock::time_point::max()));
        co_await restoreTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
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
    std::optional<xcb_keycode_t> keycode;
    if (pressed != pressedKeys_.end()) {
        keycode = pressed->second;
        if (!down) pressedKeys_.erase(pressed);
    } else {
        const auto keysym = key_symbols::forVirtualKey(keyCode);
        if (!keysym) return;
        refreshKeyboardMapping();
        keycode = keycodeFor(*keysym, 0);
        if (!keycode && down && keycodeFor(*keysym, -1)) {
            // The symbol is only on a level that a modifier selects (the keypad's digits sit on
            // the NumLock level): a spare keycode that holds it alone types it whatever the
            // modifiers. With every level still held, it waits for the first to come free.
            Clock::time_point freeAt;
            auto spare = bindSpare(*keysym, std::array{*keysym, *keysym}, &freeAt);
            if (!spare && freeAt != Clock::time_point::max()) {
                xcb_flush(connection_);
                std::this_thread::sleep_until(freeAt);
                spare = bindSpare(*keysym, std::array{*keysym, *keysym}, &freeAt);
            }
            if (spare) keycode = spare->keycode;
        }
        if (!keycode) return;
        if (down) pressedKeys_.emplace_back(keyCode, *keycode);
    }
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
    if (down) lastPress_ = Clock::now();
    if (bindingOf(*keycode) != nullptr) {
        // A round trip, so that a server that is slow to read our requests does not use up the
        // hold.
        sync();
        markUsed(*keycode, -1, Clock::now());
    }
}

void XTestPoster::typeText(const std::string& text) {
    refreshKeyboardMapping();
    const auto shift = keycodeFor(kShiftL, -1);
    // The text's characters that have keysyms: (code point, keysym).
    std::vector<std::pair<char32_t, xcb_keysym_t>> characters;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    for (std::size_t at = 0; at < text.size();) {
        utf8proc_int32_t codePoint = -1;
        const auto length = utf8proc_iterate(
            bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
        if (length <= 0) {  // not UTF-8: skip the byte
            ++at;
            continue;
        }
        at += static_cast<std::size_t>(length);
        const auto cp = static_cast<char32_t>(codePoint);
        if (const auto keysym = key_symbols::forCodePoint(cp)) characters.emplace_back(cp, *keysym);
    }

    std::size_t next = 0;
    while (next < characters.size() && !typingStopped_) {
        // The characters up to the first that finds no free level, bound before any is pressed.
        std::vector<Tap> taps;
        while (next < characters.size()) {
            Clock::time_point freeAt;
            const auto [codePoint, keysym] = characters[next];
            if (const auto tap = tapFor(codePoint, keysym, shift.has_value(), &freeAt)) {
                taps.push_back(*tap);
            } else if (freeAt == Clock::time_point::max()) {
                // No key can type it: skipped.
            } else if (taps.empty()) {
                // Every level is still held for a press that an application may not have read
                // yet: wait for the first to come free, and try again.
                xcb_flush(connection_);
                if (waitUnlessStopped(freeAt)) break;
                continue;
            } else {
                break;  // typed after these, once a level is free
            }
            ++next;
        }
        std::size_t typed = 0;
        for (const auto& tap : taps) {
            if (typingStopped_) break;
            if (tap.level == 1) fake(XCB_KEY_PRESS, *shift);
            fake(XCB_KEY_PRESS, tap.keycode);
            fake(XCB_KEY_RELEASE, tap.keycode);
            if (tap.level == 1) fake(XCB_KEY_RELEASE, *shift);
            ++typed;
        }
        // The holds start once the server has taken the presses, however slowly it reads them.
        sync();
        const auto now = Clock::now();
        if (typed > 0) lastPress_ = now;
        for (std::size_t i = 0; i < typed; ++i) markUsed(taps[i].keycode, taps[i].level, now);
        for (auto& b : bindings_) b.planned = {};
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
