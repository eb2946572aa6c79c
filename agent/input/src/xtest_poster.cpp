#include "harrowlin/input/xtest_poster.h"

#include <utf8proc.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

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
}

XTestPoster::~XTestPoster() {
    // A text is always finished with its bindings restored; this is for safety only.
    restoreBindings();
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
            } else if (const auto keysym = key_symbols::forVirtualKey(event.keyCode)) {
                refreshKeyboardMapping();
                if (const auto keycode = keycodeFor(*keysym, -1))
                    fake(event.type == EventType::keyDown ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                         *keycode);
            }
            break;
        case EventType::scrollWheel:
            scroll(event.wheel1, event.wheel2);
            break;
    }
    xcb_flush(connection_);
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

void XTestPoster::refreshKeyboardMapping() {
    if (!mappingStale_) return;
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

void XTestPoster::setMapping(xcb_keycode_t keycode, const std::vector<xcb_keysym_t>& keysyms) {
    xcb_change_keyboard_mapping(connection_, 1, keycode,
                                static_cast<std::uint8_t>(keysymsPerKeycode_), keysyms.data());
    std::copy(keysyms.begin(), keysyms.end(),
              keysyms_.begin() +
                  static_cast<std::ptrdiff_t>((keycode - minKeycode_) * keysymsPerKeycode_));
}

std::optional<xcb_keycode_t> XTestPoster::bindSpare(xcb_keysym_t keysym) {
    if (keysymsPerKeycode_ == 0) return std::nullopt;
    const auto per = static_cast<std::size_t>(keysymsPerKeycode_);
    auto bound = [&](xcb_keycode_t k) {
        return std::find_if(bindings_.begin(), bindings_.end(),
                            [k](const Binding& b) { return b.keycode == k; });
    };
    // Spare keycodes: those without any symbol (or bound by us during this text), highest first.
    std::vector<xcb_keycode_t> spares;
    for (int k = maxKeycode_; k >= minKeycode_; --k) {
        const auto at = keysyms_.begin() + static_cast<std::ptrdiff_t>((k - minKeycode_) * per);
        const auto keycode = static_cast<xcb_keycode_t>(k);
        if (bound(keycode) != bindings_.end() ||
            std::all_of(at, at + static_cast<std::ptrdiff_t>(per),
                        [](xcb_keysym_t s) { return s == 0; }))
            spares.push_back(keycode);
    }
    // A full keyboard mapping: borrow the last keycode; its symbols come back with the restore.
    if (spares.empty()) spares.push_back(maxKeycode_);

    const xcb_keycode_t keycode = spares[nextSpare_++ % spares.size()];
    if (auto it = bound(keycode); it != bindings_.end()) {
        xcb_flush(connection_);
        std::this_thread::sleep_until(it->pressed + kBindingHold);
    } else {
        const auto at =
            keysyms_.begin() + static_cast<std::ptrdiff_t>((keycode - minKeycode_) * per);
        bindings_.push_back(
            {keycode, std::vector<xcb_keysym_t>(at, at + static_cast<std::ptrdiff_t>(per)), {}});
    }
    // The symbol on both levels, so that a held Shift does not matter.
    std::vector<xcb_keysym_t> keysyms(per, 0);
    keysyms[0] = keysym;
    if (per > 1) keysyms[1] = keysym;
    setMapping(keycode, keysyms);
    return keycode;
}

void XTestPoster::restoreBindings() {
    if (bindings_.empty()) return;
    xcb_flush(connection_);
    for (const auto& binding : bindings_)
        std::this_thread::sleep_until(binding.pressed + kBindingHold);
    for (const auto& binding : bindings_) setMapping(binding.keycode, binding.original);
    bindings_.clear();
    xcb_flush(connection_);
}

void XTestPoster::typeText(const std::string& text) {
    refreshKeyboardMapping();
    const auto shift = keycodeFor(kShiftL, -1);
    auto tap = [this](xcb_keycode_t keycode) {
        fake(XCB_KEY_PRESS, keycode);
        fake(XCB_KEY_RELEASE, keycode);
        for (auto& binding : bindings_)
            if (binding.keycode == keycode) {
                // The hold starts once the server has handled the key and sent it on: a round
                // trip, so that a server that is slow to read our requests does not use it up.
                std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_),
                                                    nullptr));
                binding.pressed = std::chrono::steady_clock::now();
            }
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
            tap(*keycode);
        } else if (const auto shifted = keycodeFor(*keysym, 1); shifted && shift) {
            fake(XCB_KEY_PRESS, *shift);
            tap(*shifted);
            fake(XCB_KEY_RELEASE, *shift);
        } else if (const auto spare = bindSpare(*keysym)) {
            tap(*spare);
        }
    }
    restoreBindings();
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

}  // namespace harrowlin::agent
