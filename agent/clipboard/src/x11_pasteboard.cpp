#include "harrowlin/clipboard/x11_pasteboard.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "harrowlin/clipboard/clipboard_files.h"
#include "harrowlin/clipboard/clipboard_service.h"
#include "harrowlin/clipboard/image_codec.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/core/wake_event.h"
#include "harrowlin/x11/x11_display.h"
#include "x11_selection.h"
#include "x11_selection_reader.h"
#include "x11_selection_server.h"

namespace harrowlin::agent {

using namespace x11_selection;

namespace {

Data dataOf(std::string_view s) {
    return std::make_shared<const protocol::Bytes>(s.begin(), s.end());
}

std::string latin1ToUtf8(const protocol::Bytes& latin1) {
    std::string out;
    for (const std::uint8_t c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// The text in Latin-1; nothing when it holds a character beyond it (or is not UTF-8).
std::optional<protocol::Bytes> utf8ToLatin1(std::string_view utf8) {
    protocol::Bytes out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(utf8[i]);
        if (c < 0x80) {
            out.push_back(c);
            continue;
        }
        // U+0080..U+00FF are exactly the two-byte sequences led by C2 and C3.
        if ((c != 0xc2 && c != 0xc3) || i + 1 == utf8.size()) return std::nullopt;
        const auto next = static_cast<std::uint8_t>(utf8[++i]);
        if ((next & 0xc0) != 0x80) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((c & 0x03) << 6 | (next & 0x3f)));
    }
    return out;
}

// Creates the pasteboard's window: never mapped, it only owns the selection and receives
// properties.
xcb_window_t createWindow(x11::X11Display& display) {
    xcb_connection_t* c = display.connection();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    x11::checkRequest(c,
                      xcb_create_window_checked(c, 0, window, display.root(), -10, -10, 1, 1, 0,
                                                XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                                XCB_CW_EVENT_MASK, &mask),
                      "xcb_create_window(clipboard window)");
    return window;
}

}  // namespace

// The pasteboard's connection and thread: callers hand their work to the thread, which runs it
// between events; the events are routed to the part they concern (serving, reading, INCR
// transfers), and the clipboard's formats are chosen here.
struct X11Pasteboard::Impl final : EventPump {
    x11::X11Display display;
    xcb_connection_t* const c;
    const Atoms atoms;
    const xcb_window_t window;

    // Hand-off from the callers to the thread.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    WakeEvent wake;

    // Everything below belongs to the thread.
    IncrSender incr;
    SelectionServer server;
    SelectionReader reader;
    std::optional<xcb_timestamp_t> serverTimeSeen;
    std::unordered_map<xcb_atom_t, std::string> atomNames;
    OwningThread owner;  // the constructor, then the thread

    std::thread thread;  // last: it starts once everything above is set up

    explicit Impl(const std::string& displayName)
        : display(displayName),
          c(display.connection()),
          atoms(display),
          window(createWindow(display)),
          incr(c, atoms.incr),
          server(c, window, atoms, incr),
          reader(c, window, atoms, *this),
          thread([this] { run(); }) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.signal();
        thread.join();
        // Closing the connection (display's destructor) gives up the selection and the window.
    }

    // Runs fn on the thread and returns its result.
    template <class F>
    auto call(F fn) -> decltype(fn()) {
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex);
            tasks.emplace_back([task] { (*task)(); });
        }
        wake.signal();
        return result.get();
    }

    // --- the thread ------------------------------------------------------------------------

    void run() {
        owner.bind();
        pthread_setname_np(pthread_self(), "clipboard");
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex);
                batch.swap(tasks);
                if (batch.empty() && stopping) return;
            }
            for (auto& task : batch) task();
            dispatchPending();
            incr.expire();

            const bool connected = xcb_connection_has_error(c) == 0;
            pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
            const int timeout = incr.idle() ? -1 : 1000;
            if (::poll(fds, connected ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN))
                wake.clear();
        }
    }

    void dispatchPending() {
        owner.check("pasteboard thread");
        while (xcb_generic_event_t* event = xcb_poll_for_event(c))
            handle(Reply<xcb_generic_event_t>(event));
    }

    bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline) override {
        owner.check("pasteboard thread");
        for (;;) {
            if (done()) return true;
            if (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                handle(Reply<xcb_generic_event_t>(event));
                continue;
            }
            if (xcb_connection_has_error(c)) return false;
            {
                std::lock_guard lock(mutex);
                if (stopping) return false;
            }
            // Rounded up: a deadline less than a millisecond away is still waited for.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }

    void handle(Reply<xcb_generic_event_t> event) {
        owner.check("pasteboard thread");
        switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST:
                server.onRequest(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
                break;
            case XCB_SELECTION_CLEAR:
                server.onClear(*reinterpret_cast<xcb_selection_clear_event_t*>(event.get()));
                break;
            case XCB_SELECTION_NOTIFY:
                reader.onNotify(*reinterpret_cast<xcb_selection_notify_event_t*>(event.get()));
                break;
            case XCB_PROPERTY_NOTIFY: {
                const auto& e = *reinterpret_cast<xcb_property_notify_event_t*>(event.get());
                if (e.window == window) {
                    if (e.state != XCB_PROPERTY_NEW_VALUE) break;
                    if (e.atom == atoms.timeProperty) serverTimeSeen = e.time;
                    reader.onNewValue(e.atom);
                } else if (e.state == XCB_PROPERTY_DELETE) {
                    incr.onPropertyDeleted(e);
                }
                break;
            }
            default:
                break;  // errors of requests whose failure changes nothing (a vanished requestor)
        }
    }

    // --- owning the selection ----------------------------------------------------------------

    // A timestamp from the server (ICCCM: never CurrentTime for taking a selection): append
    // nothing to a property of our window and read the time of the change.
    xcb_timestamp_t serverTime() {
        serverTimeSeen.reset();
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window, atoms.timeProperty, XCB_ATOM_STRING, 8,
                            0, nullptr);
        xcb_flush(c);
        if (!pumpUntil([this] { return serverTimeSeen.has_value(); }, Clock::now() + kReadTimeout))
            return XCB_CURRENT_TIME;
        return *serverTimeSeen;
    }

    xcb_window_t currentOwner() {
        Reply<xcb_get_selection_owner_reply_t> reply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr));
        return reply ? reply->owner : XCB_NONE;
    }

    void own(Offer offer) {
        const xcb_timestamp_t time = serverTime();
        xcb_set_selection_owner(c, window, atoms.clipboard, time);
        if (currentOwner() != window) return;  // refused: the clipboard stays as it was
        server.owned(std::move(offer), time);
        reader.forgetUnresponsive();  // it lost the clipboard to us
    }

    void disown() {
        xcb_set_selection_owner(c, XCB_NONE, atoms.clipboard, serverTime());
        xcb_flush(c);
        server.lost();
    }

    // --- reading -----------------------------------------------------------------------------

    // The selection converted to target: from our own offer while we own it, else asked of the
    // owner. Nothing when there is no owner, it refuses, or it does not answer in time; throws
    // ClipboardError(readTimedOut) at the deadline.
    std::optional<Property> convert(xcb_atom_t target, ReadDeadline deadline) {
        // Asking the server (rather than waiting for SelectionClear) also catches an application
        // that took the clipboard a moment ago.
        const xcb_window_t owner = currentOwner();
        if (owner != window) server.lost();
        if (server.owning()) return server.convert(target);
        if (owner == XCB_NONE) return std::nullopt;
        return reader.convert(owner, target, deadline);
    }

    // The targets the owner offers; nothing when it does not say.
    std::optional<std::vector<xcb_atom_t>> targets(ReadDeadline deadline) {
        auto p = convert(atoms.targets, deadline);
        if (!p || p->format != 32) return std::nullopt;
        std::vector<xcb_atom_t> atoms(p->data.size() / sizeof(xcb_atom_t));
        std::memcpy(atoms.data(), p->data.data(), atoms.size() * sizeof(xcb_atom_t));
        return atoms;
    }

    const std::string& atomName(xcb_atom_t atom) {
        auto it = atomNames.find(atom);
        if (it != atomNames.end()) return it->second;
        std::string name;
        if (Reply<xcb_get_atom_name_reply_t> reply{
                xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr)})
            name.assign(xcb_get_atom_name_name(reply.get()),
                        static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
        return atomNames.emplace(atom, std::move(name)).first->second;
    }

    // Targets to try in order: each wanted one the owner offers (all of them when it does not
    // list its targets).
    static std::vector<xcb_atom_t> wanted(const std::optional<std::vector<xcb_atom_t>>& offered,
                                          std::initializer_list<xcb_atom_t> candidates) {
        std::vector<xcb_atom_t> result;
        for (const auto atom : candidates)
            if (!offered || std::find(offered->begin(), offered->end(), atom) != offered->end())
                result.push_back(atom);
        return result;
    }

    std::optional<std::string> readText(ReadDeadline deadline) {
        const auto offered = targets(deadline);
        for (const auto target :
             wanted(offered, {atoms.utf8String, atoms.textPlainUtf8, XCB_ATOM_STRING})) {
            auto p = convert(target, deadline);
            if (!p) continue;
            if (target == XCB_ATOM_STRING) return latin1ToUtf8(p->data);
            return std::string(p->data.begin(), p->data.end());
        }
        return std::nullopt;
    }

    std::optional<protocol::Bytes> readImagePNG(ReadDeadline deadline) {
        const auto offered = targets(deadline);
        std::vector<xcb_atom_t> candidates = wanted(offered, {atoms.imagePng});
        if (offered)
            for (const auto atom : *offered)
                if (atom != atoms.imagePng && atomName(atom).starts_with("image/"))
                    candidates.push_back(atom);
        for (const auto target : candidates)
            if (auto p = convert(target, deadline))
                if (auto png = image_codec::toPng(p->data)) return png;
        return std::nullopt;
    }

    std::optional<PasteboardFile> readFile(ReadDeadline deadline) {
        const auto offered = targets(deadline);
        for (const auto target : wanted(offered, {atoms.uriList, atoms.gnomeCopiedFiles})) {
            auto p = convert(target, deadline);
            if (!p) continue;
            const std::string_view text(reinterpret_cast<const char*>(p->data.data()),
                                        p->data.size());
            const auto path =
                clipboard_files::firstFilePath(text, target == atoms.gnomeCopiedFiles);
            if (!path) return std::nullopt;
            // The first file decides: one that cannot be read (a directory, a FIFO, a file beyond
            // the read limit) gives nothing.
            auto data = clipboard_files::readWhole(*path, kMaxReadBytes);
            if (!data) return std::nullopt;
            return PasteboardFile{path->filename().string(), std::move(*data)};
        }
        return std::nullopt;
    }
};

X11Pasteboard::X11Pasteboard(const std::string& displayName)
    : impl_(std::make_unique<Impl>(displayName)) {}

X11Pasteboard::~X11Pasteboard() = default;

std::optional<std::string> X11Pasteboard::readText(ReadDeadline deadline) {
    return impl_->call([this, deadline] { return impl_->readText(deadline); });
}

void X11Pasteboard::writeText(const std::string& text) {
    const Data data = dataOf(text);
    Offer offer{{{impl_->atoms.utf8String, data}, {impl_->atoms.textPlainUtf8, data}}};
    // For applications that ask only for Latin-1: STRING, and TEXT answered as STRING. A text
    // that Latin-1 cannot hold is not offered so at all, rather than pasted with characters lost.
    if (auto latin1 = utf8ToLatin1(text)) {
        const auto latin1Data = std::make_shared<const protocol::Bytes>(std::move(*latin1));
        offer.targets.push_back({XCB_ATOM_STRING, latin1Data});
        offer.targets.push_back({impl_->atoms.text, latin1Data, XCB_ATOM_STRING});
    }
    impl_->call([&] { impl_->own(std::move(offer)); });
}

std::optional<protocol::Bytes> X11Pasteboard::readImagePNG(ReadDeadline deadline) {
    return impl_->call([this, deadline] { return impl_->readImagePNG(deadline); });
}

void X11Pasteboard::writeImagePNG(const protocol::Bytes& data) {
    auto png = image_codec::toPng(data);
    if (!png) return;  // not an image: the clipboard keeps what it has
    Offer offer{
        {{impl_->atoms.imagePng, std::make_shared<const protocol::Bytes>(std::move(*png))}}};
    impl_->call([&] { impl_->own(std::move(offer)); });
}

std::optional<PasteboardFile> X11Pasteboard::readFile(ReadDeadline deadline) {
    return impl_->call([this, deadline] { return impl_->readFile(deadline); });
}

void X11Pasteboard::writeFile(const std::string& name, const protocol::Bytes& data) {
    const auto path = clipboard_files::save(name, data);
    if (!path) return;  // not written: the clipboard keeps what it has
    const std::string uri = clipboard_files::fileUri(*path);
    Offer offer{{{impl_->atoms.uriList, dataOf(uri + "\r\n")},
                 {impl_->atoms.gnomeCopiedFiles, dataOf("copy\n" + uri)}}};
    impl_->call([&] { impl_->own(std::move(offer)); });
}

void X11Pasteboard::clear() {
    impl_->call([this] { impl_->disown(); });
}

// Defined here rather than beside the service, so that only this file depends on X11.
std::shared_ptr<ClipboardService> ClipboardService::createForX11(const std::string& displayName) {
    return std::make_shared<ClipboardService>(std::make_shared<X11Pasteboard>(displayName));
}

}  // namespace harrowlin::agent
