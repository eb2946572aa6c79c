/*
 * Opens a full-screen, override-redirect X window on a display, gives it the keyboard focus and
 * records the pointer and key events it receives, as an Xlib application would see them. Impl
 * holds two connections: an Xlib Display that, after the constructor, only the event thread uses,
 * and an xcb connection for the test's queries of keyboard mapping and pointer. run reads events,
 * and handle turns them into Event records appended under mutex, where changed wakes waitUntil and
 * waitForCount. An optional lag makes the loop pause after each batch, so keys are translated
 * late, with the mapping in force at that moment.
 */
#include "harrowlin/testing/event_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "harrowlin/core/wake_event.h"

namespace harrowlin::testing {
namespace {

// Encodes a code point as UTF-8. For example, 0xe9 becomes 0xc3 (0xc0 | 0xe9 >> 6) followed by
// 0xa9 (0x80 | 0x29).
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

// The text a keysym types: Latin-1 and Unicode keysyms, the keypad's digits and operators, Return
// and Tab.
std::string textOf(std::uint32_t keysym) {
    // Keypad keysyms keep their ASCII character in the low seven bits: 0xffb9 & 0x7f is 0x39,
    // which is '9', and 0xffaa gives '*'.
    if ((keysym >= 0xffaa && keysym <= 0xffb9) || keysym == 0xffbd)  // KP_Multiply..KP_9, KP_Equal
        return std::string(1, static_cast<char>(keysym & 0x7f));
    if (keysym == 0xff0d) return "\n";
    if (keysym == 0xff09) return "\t";
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        return utf8(keysym);
    // Unicode keysyms are the code point plus 0x01000000, so 0x010020ac gives U+20AC, which
    // encodes as three UTF-8 bytes.
    if (keysym >= 0x01000100 && keysym <= 0x0110ffff) return utf8(keysym - 0x01000000);
    return {};
}

}  // namespace

struct EventWindow::Impl {
    Display* display = nullptr;     // the application's own Xlib connection: its thread's alone
    xcb_connection_t* c = nullptr;  // the test's queries (mapping, pointer), from any thread
    Window root = 0;
    Window window = 0;
    // Pause after each batch of events; zero means no pause.
    std::chrono::milliseconds lag{0};
    agent::WakeEvent stop;  // ends the thread
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> events;

    // Reads the keysyms of every keycode from min to max, for example 248 keycodes for 8 to 255,
    // as one flat table with keysyms_per_keycode entries per keycode. Returns an empty mapping
    // when the server gives no reply.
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

    void run() {
        const int fd = ConnectionNumber(display);
        for (;;) {
            // Events Xlib has already read into its queue are handled first, since poll on the
            // socket would not show them.
            while (XPending(display) > 0) {
                XEvent e;
                XNextEvent(display, &e);
                handle(e);
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            // A failed poll, such as one interrupted by a signal, simply tries again.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents & POLLIN) return;
            // A closed or broken connection ends the thread, just as stop does.
            if (fds[0].revents & (POLLERR | POLLHUP)) return;
            // A busy application gets to what came some time later, and translates the keys
            // with the mapping of that moment.
            if (lag.count() > 0 && ::poll(&fds[1], 1, static_cast<int>(lag.count())) > 0) return;
        }
    }

    // Records pointer and key events in root coordinates narrowed to 16 bits; only key presses
    // carry text.
    void handle(XEvent& e) {
        Event event;
        event.received = std::chrono::steady_clock::now();
        switch (e.type) {
            case MotionNotify:
                event.kind = Event::Kind::motion;
                event.x = static_cast<std::int16_t>(e.xmotion.x_root);
                event.y = static_cast<std::int16_t>(e.xmotion.y_root);
                event.state = static_cast<std::uint16_t>(e.xmotion.state);
                break;
            case ButtonPress:
            case ButtonRelease:
                event.kind =
                    e.type == ButtonPress ? Event::Kind::buttonPress : Event::Kind::buttonRelease;
                event.x = static_cast<std::int16_t>(e.xbutton.x_root);
                event.y = static_cast<std::int16_t>(e.xbutton.y_root);
                event.detail = static_cast<std::uint8_t>(e.xbutton.button);
                event.state = static_cast<std::uint16_t>(e.xbutton.state);
                break;
            case KeyPress:
            case KeyRelease: {
                KeySym keysym = NoSymbol;
                char bytes[32];
                // XLookupString picks the keysym for the key's modifier state, using the mapping
                // Xlib holds at that moment; the bytes it writes are not used.
                XLookupString(&e.xkey, bytes, sizeof bytes, &keysym, nullptr);
                event.kind = e.type == KeyPress ? Event::Kind::keyPress : Event::Kind::keyRelease;
                event.x = static_cast<std::int16_t>(e.xkey.x_root);
                event.y = static_cast<std::int16_t>(e.xkey.y_root);
                event.detail = static_cast<std::uint8_t>(e.xkey.keycode);
                event.state = static_cast<std::uint16_t>(e.xkey.state);
                event.keysym = static_cast<std::uint32_t>(keysym);
                if (e.type == KeyPress) event.text = textOf(event.keysym);
                break;
            }
            case MappingNotify:
                // What an Xlib application does with it: Xlib reads the new mapping when it next
                // translates a key.
                XRefreshKeyboardMapping(&e.xmapping);
                return;
            // Other events, including the MapNotify and ConfigureNotify that StructureNotifyMask
            // brings, are dropped.
            default:
                return;
        }
        // The mutex guards only the event list, never the X connection.
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
};

// Opens two connections: the Xlib one, which the event thread owns once it starts, and an xcb one
// for the test's queries.
EventWindow::EventWindow(const std::string& displayName, std::chrono::milliseconds lag)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.lag = lag;
    d.display = XOpenDisplay(displayName.c_str());
    if (d.display == nullptr)
        throw std::runtime_error("EventWindow: cannot connect to " + displayName);
    d.c = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(d.c)) {
        xcb_disconnect(d.c);
        XCloseDisplay(d.display);
        throw std::runtime_error("EventWindow: cannot connect to " + displayName);
    }
    Display* x = d.display;
    const int screen = DefaultScreen(x);
    d.root = RootWindow(x, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;  // no window manager gets a say
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            PointerMotionMask | StructureNotifyMask;
    // The window covers the whole screen from 0,0, so pointer motion anywhere on the screen is
    // reported, in root coordinates.
    d.window =
        XCreateWindow(x, d.root, 0, 0, static_cast<unsigned>(DisplayWidth(x, screen)),
                      static_cast<unsigned>(DisplayHeight(x, screen)), 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(x, d.window);
    // Wait until the window is on screen before taking the focus.
    for (XEvent e;;) {
        // Events that arrive before MapNotify are consumed and discarded.
        XNextEvent(x, &e);
        if (e.type == MapNotify) break;
    }
    // Giving the window the focus sends key events to it; RevertToPointerRoot is where the focus
    // goes if the window becomes unviewable.
    XSetInputFocus(x, d.window, RevertToPointerRoot, CurrentTime);
    // Makes sure the focus request reaches the server before the thread takes over the connection;
    // after the next line, only that thread uses display.
    XSync(x, False);
    d.thread = std::thread([&d] { d.run(); });
}

EventWindow::~EventWindow() {
    // The thread is stopped and joined before its display is closed.
    impl_->stop.signal();
    impl_->thread.join();
    XCloseDisplay(impl_->display);
    xcb_disconnect(impl_->c);
}

std::vector<EventWindow::Event> EventWindow::events() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->events;
}

std::vector<EventWindow::Event> EventWindow::takeEvents() {
    std::lock_guard lock(impl_->mutex);
    // Hands over the events so far and leaves the list empty, so the next call sees only newer
    // events.
    return std::exchange(impl_->events, {});
}

// Returns the events when done holds or when the timeout passes, whichever comes first, so callers
// must check the result themselves. done runs with the mutex held, so it must not call back into
// this object.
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

// Concatenates the text of key presses only, in the order they arrived.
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
    // The test's own connection: the application's belongs to its thread.
    auto* reply =
        xcb_query_pointer_reply(impl_->c, xcb_query_pointer(impl_->c, impl_->root), nullptr);
    // Returns {-1, -1} when the query gets no reply.
    if (reply == nullptr) return {-1, -1};
    std::pair<int, int> p{reply->root_x, reply->root_y};
    std::free(reply);
    return p;
}

}  // namespace harrowlin::testing
