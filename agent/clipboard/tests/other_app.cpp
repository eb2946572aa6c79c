/*
 * Acts as a second X11 client on the CLIPBOARD selection through two XCB connections: one owns the
 * selection and answers requests on a background thread, and the other asks for the selection as
 * an ordinary requestor would. offer and offerSilently set what to answer under the mutex and then
 * take ownership. serve waits on the owner connection and a stop signal, answers requests through
 * onRequest and sends large data in INCR chunks as the requestor deletes each property. read
 * converts the selection and collects the result, following INCR transfers, with a limit of 5
 * seconds per wait.
 */
#include "other_app.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace harrowlin::agent::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Creates a 1 x 1 input-only window on the first screen that selects PropertyNotify; on the
// requestor's window, this is how read sees each INCR chunk arrive.
xcb_window_t makeWindow(xcb_connection_t* c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return window;
}

// xcb_connect returns a connection object even on failure, so errors are detected with
// xcb_connection_has_error.
xcb_connection_t* connect(const std::string& displayName) {
    xcb_connection_t* c = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(c))
        throw std::runtime_error("OtherApp: cannot connect to " + displayName);
    return c;
}

// The value length is in bytes, so 32-bit data such as a TARGETS list of n atoms gives 4 * n
// bytes.
Bytes propertyBytes(xcb_get_property_reply_t* reply) {
    const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
    return Bytes(value, value + xcb_get_property_value_length(reply));
}

}  // namespace

// The atoms are interned on the owner connection; atoms are server-wide, so their values match on
// either connection. The thread starts last, after every member that serve uses has been set.
OtherApp::OtherApp(const std::string& displayName)
    : owner_(connect(displayName)), requestor_(connect(displayName)) {
    ownerWindow_ = makeWindow(owner_);
    clipboard_ = atom(owner_, "CLIPBOARD");
    targets_ = atom(owner_, "TARGETS");
    incr_ = atom(owner_, "INCR");
    requestorWindow_ = makeWindow(requestor_);
    xcb_flush(requestor_);
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the connections close, because serve uses owner_ until it returns.
OtherApp::~OtherApp() {
    stop_.signal();
    thread_.join();
    xcb_disconnect(owner_);
    xcb_disconnect(requestor_);
}

// only_if_exists is 0, so an unknown name is created; a failed reply gives XCB_NONE.
xcb_atom_t OtherApp::atom(xcb_connection_t* c, const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}

// Uses the requestor connection and is called only from the test thread; a failed reply gives an
// empty name.
std::string OtherApp::nameOf(xcb_atom_t a) {
    auto* reply = xcb_get_atom_name_reply(requestor_, xcb_get_atom_name(requestor_, a), nullptr);
    if (!reply) return {};
    std::string name(xcb_get_atom_name_name(reply),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
}

// Target names are interned on the requestor connection, so the owner connection stays with serve.
// Content and chunk size are replaced under the mutex before ownership is taken, so a request
// arriving right after sees them. An incrChunk of 0 means data is never sent as INCR.
void OtherApp::offer(std::map<std::string, Bytes> targets, std::size_t incrChunk) {
    std::map<xcb_atom_t, Bytes> byAtom;
    for (auto& [name, data] : targets) byAtom[atom(requestor_, name)] = std::move(data);
    {
        std::lock_guard lock(mutex_);
        offered_ = std::move(byAtom);
        incrChunk_ = incrChunk;
        silent_ = false;
    }
    xcb_set_selection_owner(owner_, ownerWindow_, clipboard_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(owner_, xcb_get_input_focus(owner_),
                                   nullptr));  // round trip: owner now
}

// Takes ownership with no content and sets silent_, so onRequest sends no SelectionNotify at all
// and a requestor has to time out.
void OtherApp::offerSilently() {
    {
        std::lock_guard lock(mutex_);
        offered_.clear();
        silent_ = true;
    }
    xcb_set_selection_owner(owner_, ownerWindow_, clipboard_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(owner_, xcb_get_input_focus(owner_), nullptr));
}

// The delay applies to every later selection request and to every INCR property deletion.
void OtherApp::answerAfter(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    answerDelay_ = delay;
}

// Returns true once the delay has passed and false if the stop signal arrives first, since poll
// returns 0 only on timeout. A zero delay returns at once without polling.
bool OtherApp::delayAnswer() {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = answerDelay_;
    }
    if (delay.count() == 0) return true;
    pollfd fd{stop_.fd(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(delay.count())) == 0;
}

// Drains every queued event before blocking in poll, because XCB may already hold events in its
// queue that the socket will not signal again. The loop ends when the stop signal becomes
// readable.
void OtherApp::serve() {
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(owner_)) {
            // The high bit marks events sent with SendEvent; masking it off lets those match by
            // type as well.
            const auto type = e->response_type & 0x7f;
            const bool asked =
                type == XCB_SELECTION_REQUEST ||
                (type == XCB_PROPERTY_NOTIFY &&
                 reinterpret_cast<xcb_property_notify_event_t*>(e)->state == XCB_PROPERTY_DELETE);
            // A stop that arrives during a delay ends the thread at once, after freeing the event
            // it was holding.
            if (asked && !delayAnswer()) {
                std::free(e);
                return;
            }
            if (type == XCB_SELECTION_REQUEST) {
                onRequest(*reinterpret_cast<xcb_selection_request_event_t*>(e));
            } else if (type == XCB_PROPERTY_NOTIFY) {
                std::lock_guard lock(mutex_);
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                auto send = std::find_if(sends_.begin(), sends_.end(), [&](const Send& s) {
                    return s.requestor == p->window && s.property == p->atom;
                });
                // Each deletion of the requestor's property asks for the next chunk, and offset
                // advances by what was written. A final zero-length write marks the end and drops
                // the transfer. For example, 10 bytes with a chunk of 4 go out as 4, 4, 2 and then
                // 0 bytes.
                if (p->state == XCB_PROPERTY_DELETE && send != sends_.end()) {
                    const std::size_t chunk =
                        std::min(incrChunk_, send->data.size() - send->offset);
                    xcb_change_property(
                        owner_, XCB_PROP_MODE_REPLACE, send->requestor, send->property, send->type,
                        8, static_cast<std::uint32_t>(chunk), send->data.data() + send->offset);
                    send->offset += chunk;
                    if (chunk == 0) sends_.erase(send);
                    xcb_flush(owner_);
                }
            }
            std::free(e);
        }
        pollfd fds[2] = {{xcb_get_file_descriptor(owner_), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents & POLLIN) return;
    }
}

// A TARGETS request gets TARGETS itself plus every offered target atom, in map order. An offered
// target is written whole, or as INCR when a chunk size is set and the data is larger than it. Any
// other target is refused with property None. In silent mode nothing is sent at all.
void OtherApp::onRequest(const xcb_selection_request_event_t& r) {
    std::lock_guard lock(mutex_);
    if (silent_) return;
    bool served = false;
    if (r.target == targets_) {
        std::vector<xcb_atom_t> atoms{targets_};
        for (const auto& entry : offered_) atoms.push_back(entry.first);
        xcb_change_property(owner_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(atoms.size()), atoms.data());
        served = true;
    } else if (auto it = offered_.find(r.target); it != offered_.end()) {
        const Bytes& data = it->second;
        // For INCR the owner subscribes to property changes on the requestor's window, writes the
        // total size as one 32-bit INCR item and queues the transfer; serve sends the chunks as
        // deletions arrive.
        if (incrChunk_ != 0 && data.size() > incrChunk_) {
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(owner_, r.requestor, XCB_CW_EVENT_MASK, &mask);
            const auto size = static_cast<std::uint32_t>(data.size());
            xcb_change_property(owner_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, incr_, 32,
                                1, &size);
            sends_.push_back({r.requestor, r.property, r.target, data, 0});
        } else {
            xcb_change_property(owner_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, r.target, 8,
                                static_cast<std::uint32_t>(data.size()), data.data());
        }
        served = true;
    }
    // SelectionNotify goes out as a raw 32-byte buffer, the size of every X event, and fields left
    // unset stay zero.
    std::array<char, 32> buffer{};
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(buffer.data());
    notify->response_type = XCB_SELECTION_NOTIFY;
    notify->time = r.time;
    notify->requestor = r.requestor;
    notify->selection = r.selection;
    notify->target = r.target;
    notify->property = served ? r.property : XCB_NONE;
    xcb_send_event(owner_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, buffer.data());
    xcb_flush(owner_);
}

// Returns the first requestor event that match accepts, which the caller must free, and discards
// the others. It gives nullptr 5 seconds after the call, and the time left is recomputed each
// round so that wakeups do not extend the limit.
xcb_generic_event_t* OtherApp::waitFor(bool (*match)(xcb_generic_event_t*, void*), void* context) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(requestor_)) {
            if (match(e, context)) return e;
            std::free(e);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        pollfd fd{xcb_get_file_descriptor(requestor_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
    }
}

// Deletes the property first so that a stale value cannot pass as the answer, asks for CLIPBOARD
// to be converted to the target into OTHER_APP_DATA, and waits for SelectionNotify. Refusal
// (property None) and timeout both give nullopt.
std::optional<OtherApp::Received> OtherApp::read(const std::string& target) {
    struct Context {
        xcb_window_t window;
        xcb_atom_t property;
    } context{requestorWindow_, atom(requestor_, "OTHER_APP_DATA")};
    xcb_delete_property(requestor_, requestorWindow_, context.property);
    xcb_convert_selection(requestor_, requestorWindow_, atom(requestor_, "CLIPBOARD"),
                          atom(requestor_, target), context.property, XCB_CURRENT_TIME);
    xcb_flush(requestor_);
    auto* notify = waitFor([](xcb_generic_event_t* e,
                              void*) { return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY; },
                           &context);
    if (!notify) return std::nullopt;
    const bool refused =
        reinterpret_cast<xcb_selection_notify_event_t*>(notify)->property == XCB_NONE;
    std::free(notify);
    if (refused) return std::nullopt;

    // Reads the whole property and deletes it (delete = 1), which for INCR tells the owner to send
    // the next chunk; the length is in 4-byte units, so UINT32_MAX / 4 asks for everything.
    auto get = [&]() -> std::pair<xcb_atom_t, Bytes> {
        auto* reply = xcb_get_property_reply(
            requestor_,
            xcb_get_property(requestor_, 1, requestorWindow_, context.property,
                             XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr);
        if (!reply) return {XCB_NONE, {}};
        std::pair<xcb_atom_t, Bytes> result{reply->type, propertyBytes(reply)};
        std::free(reply);
        return result;
    };
    auto [type, data] = get();
    Received received{std::move(data), nameOf(type), false};
    if (type != atom(requestor_, "INCR")) return received;

    // For INCR the first value holds only the size, so the data starts again empty. Each NewValue
    // notification on the property brings one chunk, and an empty chunk ends the transfer. The
    // reported type becomes that of the chunks rather than INCR.
    received.incr = true;
    received.data.clear();
    for (;;) {
        auto* e = waitFor(
            [](xcb_generic_event_t* ev, void* ctx) {
                auto* c = static_cast<Context*>(ctx);
                auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                return (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                       p->window == c->window && p->atom == c->property &&
                       p->state == XCB_PROPERTY_NEW_VALUE;
            },
            &context);
        if (!e) return std::nullopt;
        std::free(e);
        auto [chunkType, chunk] = get();
        if (chunk.empty()) return received;
        received.type = nameOf(chunkType);
        received.data.insert(received.data.end(), chunk.begin(), chunk.end());
    }
}

// Splits the TARGETS reply into 32-bit atoms in host order and names each one; a trailing partial
// atom is dropped, and a failed read gives an empty list.
std::vector<std::string> OtherApp::targets() {
    std::vector<std::string> names;
    auto received = read("TARGETS");
    if (!received) return names;
    std::vector<xcb_atom_t> atoms(received->data.size() / 4);
    std::memcpy(atoms.data(), received->data.data(), atoms.size() * 4);
    for (const auto a : atoms) names.push_back(nameOf(a));
    return names;
}

}  // namespace harrowlin::agent::testing
