#include "harrowlin/testing/event_window.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "harrowlin/core/wake_event.h"

namespace harrowlin::testing {
namespace {

std::string utf8(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return out;
}

constexpr std::uint32_t kNumLock = 0xff7f;

bool isKeypad(std::uint32_t keysym) {
    return (keysym >= 0xff80 && keysym <= 0xffbd) || (keysym >= 0x11000000 && keysym <= 0x1100ffff);
}

// The text a keysym types: Latin-1 and Unicode keysyms, the keypad's digits and operators, Return
// and Tab.
std::string textOf(std::uint32_t keysym) {
    if ((keysym >= 0xffaa && keysym <= 0xffb9) || keysym == 0xffbd)  // KP_Multiply..KP_9, KP_Equal
        return std::string(1, static_cast<char>(keysym & 0x7f));
    if (keysym == 0xff0d) return "\n";
    if (keysym == 0xff09) return "\t";
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        return utf8(keysym);
    if (keysym >= 0x01000100 && keysym <= 0x0110ffff) return utf8(keysym - 0x01000000);
    return {};
}

}  // namespace

struct EventWindow::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_window_t window = 0;
    agent::WakeEvent stop;  // ends the thread
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> events;

    std::uint8_t minKeycode = 8;
    int perKeycode = 0;
    std::vector<xcb_keysym_t> keysyms;
    std::uint16_t numLockMask = 0;  // the modifier that Num_Lock sets, if any

    KeyboardMapping fetchMapping() const {
        const xcb_setup_t* setup = xcb_get_setup(c);
        auto* reply = xcb_get_keyboard_mapping_reply(
            c,
            xcb_get_keyboard_mapping(
                c, setup->min_keycode,
                static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        if (reply == nullptr) return {};
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        KeyboardMapping mapping{setup->min_keycode,
                                reply->keysyms_per_keycode,
                                {syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply)}};
        std::free(reply);
        return mapping;
    }

    void readMapping() {
        auto mapping = fetchMapping();
        if (mapping.perKeycode == 0) return;
        minKeycode = mapping.minKeycode;
        perKeycode = mapping.perKeycode;
        keysyms = std::move(mapping.keysyms);
        readModifiers();
    }

    void readModifiers() {
        auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
        if (reply == nullptr) return;
        numLockMask = 0;
        const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(reply);
        for (int mod = 0; mod < 8; ++mod)
            for (int i = 0; i < reply->keycodes_per_modifier; ++i) {
                const xcb_keycode_t keycode = keycodes[mod * reply->keycodes_per_modifier + i];
                const std::size_t base = static_cast<std::size_t>(keycode - minKeycode) *
                                         static_cast<std::size_t>(perKeycode);
                if (keycode < minKeycode ||
                    base + static_cast<std::size_t>(perKeycode) > keysyms.size())
                    continue;
                for (int col = 0; col < perKeycode; ++col)
                    if (keysyms[base + static_cast<std::size_t>(col)] == kNumLock)
                        numLockMask = static_cast<std::uint16_t>(numLockMask | 1 << mod);
            }
        std::free(reply);
    }

    std::uint32_t keysymOf(std::uint8_t keycode, std::uint16_t state) const {
        const std::size_t base =
            static_cast<std::size_t>(keycode - minKeycode) * static_cast<std::size_t>(perKeycode);
        if (perKeycode == 0 || keycode < minKeycode || base + 1 >= keysyms.size()) return 0;
        const bool shift = (state & XCB_MOD_MASK_SHIFT) != 0;
        const xcb_keysym_t shifted = keysyms[base + 1];
        // With NumLock on, a keypad key's second symbol is its plain one and Shift selects the
        // first, as the core protocol has it.
        if ((state & numLockMask) != 0 && isKeypad(shifted)) return shift ? keysyms[base] : shifted;
        return shift && shifted != 0 ? shifted : keysyms[base];
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) handle(e);
            if (xcb_connection_has_error(c)) return;
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) return;
        }
    }

    void handle(xcb_generic_event_t* e) {
        Event event;
        event.received = std::chrono::steady_clock::now();
        const auto type = e->response_type & 0x7f;
        bool record = true;
        switch (type) {
            case XCB_MOTION_NOTIFY: {
                auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
                event = {Event::Kind::motion, m->root_x, m->root_y, 0, m->state, 0, {},
                         event.received};
                break;
            }
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                event = {type == XCB_BUTTON_PRESS ? Event::Kind::buttonPress
                                                  : Event::Kind::buttonRelease,
                         b->root_x,
                         b->root_y,
                         b->detail,
                         b->state,
                         0,
                         {},
                         event.received};
                break;
            }
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE: {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                const auto keysym = keysymOf(k->detail, k->state);
                event = {type == XCB_KEY_PRESS ? Event::Kind::keyPress : Event::Kind::keyRelease,
                         k->root_x,
                         k->root_y,
                         k->detail,
                         k->state,
                         keysym,
                         type == XCB_KEY_PRESS ? textOf(keysym) : std::string(),
                         event.received};
                break;
            }
            case XCB_MAPPING_NOTIFY:
                // Read the new mapping at once, before the keys that follow it are translated.
                if (reinterpret_cast<xcb_mapping_notify_event_t*>(e)->request ==
                    XCB_MAPPING_KEYBOARD)
                    readMapping();
                else if (reinterpret_cast<xcb_mapping_notify_event_t*>(e)->request ==
                         XCB_MAPPING_MODIFIER)
                    readModifiers();
                record = false;
                break;
            default:
                record = false;
        }
        std::free(e);
        if (!record) return;
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
};

EventWindow::EventWindow(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.c = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(d.c)) {
        xcb_disconnect(d.c);
        throw std::runtime_error("EventWindow: cannot connect to " + displayName);
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(d.c)).data;
    d.root = screen->root;
    d.window = xcb_generate_id(d.c);
    const std::uint32_t values[] = {
        1,  // override-redirect: no window manager gets a say
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
            XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(d.c, XCB_COPY_FROM_PARENT, d.window, d.root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(d.c, d.window);
    xcb_flush(d.c);
    // Wait until the window is on screen before taking the focus.
    while (xcb_generic_event_t* e = xcb_wait_for_event(d.c)) {
        const bool mapped = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
        std::free(e);
        if (mapped) break;
    }
    xcb_set_input_focus(d.c, XCB_INPUT_FOCUS_POINTER_ROOT, d.window, XCB_CURRENT_TIME);
    d.readMapping();
    xcb_flush(d.c);
    d.thread = std::thread([&d] { d.run(); });
}

EventWindow::~EventWindow() {
    impl_->stop.signal();
    impl_->thread.join();
    xcb_disconnect(impl_->c);
}

std::vector<EventWindow::Event> EventWindow::events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

std::vector<EventWindow::Event> EventWindow::takeEvents() {
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->events, {});
}

std::vector<EventWindow::Event> EventWindow::waitUntil(
    const std::function<bool(const std::vector<Event>&)>& done,
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->events); });
    return impl_->events;
}

std::vector<EventWindow::Event> EventWindow::waitForCount(std::size_t count,
                                                          std::chrono::milliseconds timeout) const {
    return waitUntil([count](const std::vector<Event>& events) { return events.size() >= count; },
                     timeout);
}

std::string EventWindow::typedText(const std::vector<Event>& events) {
    std::string text;
    for (const auto& e : events)
        if (e.kind == Event::Kind::keyPress) text += e.text;
    return text;
}

EventWindow::KeyboardMapping EventWindow::keyboardMapping() const {
    return impl_->fetchMapping();
}

std::pair<int, int> EventWindow::pointer() const {
    // XCB connections are thread-safe: a reply never lands in the event thread's queue.
    auto* reply =
        xcb_query_pointer_reply(impl_->c, xcb_query_pointer(impl_->c, impl_->root), nullptr);
    if (reply == nullptr) return {-1, -1};
    std::pair<int, int> p{reply->root_x, reply->root_y};
    std::free(reply);
    return p;
}

}  // namespace harrowlin::testing
