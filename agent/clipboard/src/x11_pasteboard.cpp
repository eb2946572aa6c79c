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

namespace harrowlin::agent {
namespace {

using Clock = std::chrono::steady_clock;
using Data = std::shared_ptr<const protocol::Bytes>;

// A requestor that stops taking INCR chunks is given up after this long.
constexpr auto kIncrSendTimeout = std::chrono::seconds(10);
// After an owner failed to answer in time, it is not asked again for this long (or until the
// clipboard changes hands), so that one read does not wait once per target.
constexpr auto kUnresponsiveOwnerPause = std::chrono::seconds(10);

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

// INCR transfers to other applications: data larger than one request is announced with an INCR
// property, then written a chunk at a time, each after the requestor deleted the previous one,
// and ended with an empty chunk. A requestor that stops taking chunks is given up after
// kIncrSendTimeout, and its window no longer watched once it has no transfer left. Runs on the
// pasteboard's thread only.
class IncrSender {
  public:
    IncrSender(xcb_connection_t* c, xcb_atom_t incr)
        : c_(c),
          incr_(incr),
          // The largest property a plain ChangeProperty request carries (24 bytes of header), as
          // the connection set-up announces it; more goes by INCR.
          maxChunk_(std::size_t{xcb_get_setup(c)->maximum_request_length} * 4 - 24) {}

    // Whether data of this size goes by INCR rather than in one property.
    bool needed(std::size_t size) const { return size > maxChunk_; }
    bool idle() const { return sends_.empty(); }

    // Announces the transfer of data (of type) on the requestor's property; the chunks follow as
    // the requestor deletes the property. The caller then notifies the requestor.
    void begin(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, Data data) {
        // Watch the requestor's property before announcing INCR, so that no deletion is missed.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
        const auto size =
            static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
        sends_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
    }

    // A property deleted on another window: the next chunk when it belongs to a transfer.
    void onPropertyDeleted(const xcb_property_notify_event_t& e) {
        auto send = std::find_if(sends_.begin(), sends_.end(), [&](const Send& s) {
            return s.requestor == e.window && s.property == e.atom;
        });
        if (send == sends_.end()) return;
        // The requestor took the last piece: the next one, or the empty one that ends it.
        const std::size_t chunk = std::min(maxChunk_, send->data->size() - send->offset);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, send->requestor, send->property, send->type,
                            8, static_cast<std::uint32_t>(chunk),
                            send->data->data() + send->offset);
        send->offset += chunk;
        send->lastActivity = Clock::now();
        if (chunk == 0) finish(send);
        xcb_flush(c_);
    }

    // Gives up the transfers whose requestor has been silent too long.
    void expire() {
        const auto now = Clock::now();
        for (auto it = sends_.begin(); it != sends_.end();) {
            if (now - it->lastActivity > kIncrSendTimeout) {
                finish(it);
                it = sends_.begin();
            } else {
                ++it;
            }
        }
        xcb_flush(c_);
    }

  private:
    struct Send {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        Data data;
        std::size_t offset;
        Clock::time_point lastActivity;
    };

    void finish(std::vector<Send>::iterator send) {
        const xcb_window_t requestor = send->requestor;
        sends_.erase(send);
        const bool stillUsed = std::any_of(sends_.begin(), sends_.end(),
                                           [&](const Send& s) { return s.requestor == requestor; });
        if (!stillUsed) {
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &none);
        }
    }

    xcb_connection_t* const c_;
    const xcb_atom_t incr_;
    const std::size_t maxChunk_;
    std::vector<Send> sends_;
};

// One target we serve: the data and the type it is given as (the target itself, except for TEXT,
// whose owner names the encoding it chose).
struct Served {
    xcb_atom_t target;
    Data data;
    xcb_atom_t type = XCB_NONE;  // none: the target

    xcb_atom_t replyType() const { return type == XCB_NONE ? target : type; }
};

// What we serve while we own the selection.
struct Offer {
    std::vector<Served> targets;
};

// Serving the selection while we own it: answers other applications' requests for TARGETS,
// TIMESTAMP and the offer's targets (large data through the IncrSender), refuses everything else
// and every request from before our ownership, and drops the offer when the selection is
// cleared. Our own reads are answered from the offer too. Runs on the pasteboard's thread only.
class SelectionServer {
  public:
    SelectionServer(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms, IncrSender& incr)
        : c_(c), window_(window), atoms_(atoms), incr_(incr) {}

    bool owning() const { return offer_.has_value(); }

    // We became the owner at time (a server timestamp) with this offer.
    void owned(Offer offer, xcb_timestamp_t time) {
        offer_ = std::move(offer);
        ownedSince_ = time;
    }
    // The selection is no longer ours (given up, or another owner seen).
    void lost() { offer_.reset(); }

    void onClear(const xcb_selection_clear_event_t& e) {
        // A clear from before our latest acquisition is stale.
        if (e.selection == atoms_.clipboard && e.owner == window_ &&
            (ownedSince_ == XCB_CURRENT_TIME || e.time >= ownedSince_))
            offer_.reset();
    }

    void onRequest(const xcb_selection_request_event_t& r) {
        // Obsolete requestors name no property: the target's name serves as one.
        const xcb_atom_t property = r.property == XCB_NONE ? r.target : r.property;
        const bool served = r.selection == atoms_.clipboard && offer_ &&
                            (r.time == XCB_CURRENT_TIME || r.time >= ownedSince_) &&
                            serve(r.requestor, r.target, property);
        // SendEvent takes a full 32-byte event.
        std::array<char, 32> buffer{};
        auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(buffer.data());
        notify->response_type = XCB_SELECTION_NOTIFY;
        notify->time = r.time;
        notify->requestor = r.requestor;
        notify->selection = r.selection;
        notify->target = r.target;
        notify->property = served ? property : XCB_NONE;
        xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, buffer.data());
        xcb_flush(c_);
    }

    // The offer converted to target, as another application would receive it; nothing for a
    // target it does not hold. Only while owning().
    std::optional<Property> convert(xcb_atom_t target) const {
        if (target == atoms_.targets) {
            Property p{XCB_ATOM_ATOM, 32, {}};
            for (const auto& served : offer_->targets) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&served.target);
                p.data.insert(p.data.end(), bytes, bytes + sizeof(xcb_atom_t));
            }
            return p;
        }
        if (const Served* served = offered(target))
            return Property{served->replyType(), 8, *served->data};
        return std::nullopt;
    }

  private:
    const Served* offered(xcb_atom_t target) const {
        if (!offer_) return nullptr;
        for (const auto& served : offer_->targets)
            if (served.target == target) return &served;
        return nullptr;
    }

    // Writes target to the requestor's property; false when we do not serve it.
    bool serve(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
        if (target == atoms_.targets) {
            std::vector<xcb_atom_t> atoms{atoms_.targets, atoms_.timestamp};
            for (const auto& served : offer_->targets) atoms.push_back(served.target);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(atoms.size()), atoms.data());
            return true;
        }
        if (target == atoms_.timestamp) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER,
                                32, 1, &ownedSince_);
            return true;
        }
        const Served* entry = offered(target);
        if (entry == nullptr) return false;
        const Data& data = entry->data;
        if (incr_.needed(data->size())) {
            incr_.begin(requestor, property, entry->replyType(), data);
        } else {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, entry->replyType(),
                                8, static_cast<std::uint32_t>(data->size()), data->data());
        }
        return true;
    }

    xcb_connection_t* const c_;
    const xcb_window_t window_;
    const Atoms& atoms_;
    IncrSender& incr_;
    std::optional<Offer> offer_;
    xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;
};

// Reading the selection from another owner: asks it to convert to a target onto a fresh property
// of our window, waits (through the EventPump) for its answer, and follows an INCR transfer to
// its end, up to kMaxReadBytes. An owner that does not answer within kReadTimeout is not asked
// again for kUnresponsiveOwnerPause, so that one read does not wait once per target. No wait goes
// beyond the read's deadline: reaching it throws ClipboardError(readTimedOut). Runs on the
// pasteboard's thread only.
class SelectionReader {
  public:
    SelectionReader(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms, EventPump& pump)
        : c_(c), window_(window), atoms_(atoms), pump_(pump) {}

    // The owner's data for target; nothing when it refuses, does not answer within kReadTimeout,
    // or sends more than kMaxReadBytes. Throws ClipboardError(readTimedOut) at the deadline.
    std::optional<Property> convert(xcb_window_t owner, xcb_atom_t target, ReadDeadline deadline) {
        if (owner == unresponsiveOwner_ &&
            Clock::now() - unresponsiveSince_ < kUnresponsiveOwnerPause)
            return std::nullopt;
        if (Clock::now() >= deadline) throw ClipboardError(ClipboardError::Case::readTimedOut);
        // A fresh property name for each conversion, so that a late answer to an abandoned one is
        // not taken for this one.
        const xcb_atom_t property =
            atoms_.readProperties[nextProperty_++ % atoms_.readProperties.size()];
        xcb_delete_property(c_, window_, property);
        conversion_ = Conversion{target, property};
        xcb_convert_selection(c_, window_, atoms_.clipboard, target, property, XCB_CURRENT_TIME);
        xcb_flush(c_);
        // Also when the deadline ends it: what the owner still sends is not taken for the next.
        struct Forget {
            Conversion& conversion;
            ~Forget() { conversion = Conversion{}; }
        } forget{conversion_};
        return receive(owner, deadline);
    }

    // The owner lost the selection to us: it may be asked again once it owns it anew.
    void forgetUnresponsive() { unresponsiveOwner_ = XCB_NONE; }

    void onNotify(const xcb_selection_notify_event_t& e) {
        if (conversion_.property != XCB_NONE && e.requestor == window_ &&
            e.selection == atoms_.clipboard && e.target == conversion_.target &&
            (e.property == conversion_.property || e.property == XCB_NONE)) {
            conversion_.answered = true;
            conversion_.refused = e.property == XCB_NONE;
        }
    }

    // A new value of a property on our window.
    void onNewValue(xcb_atom_t property) {
        if (conversion_.property != XCB_NONE && property == conversion_.property)
            ++conversion_.newValues;
    }

  private:
    // The conversion we are waiting for, if property is set.
    struct Conversion {
        xcb_atom_t target = XCB_NONE;
        xcb_atom_t property = XCB_NONE;
        bool answered = false;
        bool refused = false;
        std::uint64_t newValues = 0;  // chunks announced on the property
    };

    std::optional<Property> receive(xcb_window_t owner, ReadDeadline deadline) {
        // Each answer within kReadTimeout, and all of them within the deadline.
        const auto answerBy = [&] { return std::min(Clock::now() + kReadTimeout, deadline); };
        const auto timedOut = [&]() -> std::optional<Property> {
            if (Clock::now() >= deadline) throw ClipboardError(ClipboardError::Case::readTimedOut);
            unresponsiveOwner_ = owner;
            unresponsiveSince_ = Clock::now();
            return std::nullopt;
        };
        if (!pump_.pumpUntil([this] { return conversion_.answered; }, answerBy()))
            return timedOut();
        if (conversion_.refused) return std::nullopt;
        auto first = property(conversion_.property);  // deleting it tells an INCR owner to begin
        if (!first || first->type != atoms_.incr) return first;

        Property whole;
        for (;;) {
            const auto seen = conversion_.newValues;
            if (!pump_.pumpUntil([&] { return conversion_.newValues > seen; }, answerBy()))
                return timedOut();
            auto chunk = property(conversion_.property);
            if (!chunk) return std::nullopt;
            if (chunk->data.empty()) return whole;
            if (whole.data.size() + chunk->data.size() > kMaxReadBytes) return std::nullopt;
            whole.type = chunk->type;
            whole.format = chunk->format;
            whole.data.insert(whole.data.end(), chunk->data.begin(), chunk->data.end());
        }
    }

    // Reads and deletes a property of our window.
    std::optional<Property> property(xcb_atom_t name) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_,
            xcb_get_property(c_, 1, window_, name, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr));
        if (!reply || reply->type == XCB_NONE) return std::nullopt;
        const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
        return Property{reply->type, reply->format, protocol::Bytes(value, value + length)};
    }

    static constexpr auto kReadTimeout = X11Pasteboard::kReadTimeout;
    static constexpr auto kMaxReadBytes = X11Pasteboard::kMaxReadBytes;

    xcb_connection_t* const c_;
    const xcb_window_t window_;
    const Atoms& atoms_;
    EventPump& pump_;
    Conversion conversion_;
    std::size_t nextProperty_ = 0;
    xcb_window_t unresponsiveOwner_ = XCB_NONE;
    Clock::time_point unresponsiveSince_;
};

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
