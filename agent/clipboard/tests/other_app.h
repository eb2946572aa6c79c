#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/core/wake_event.h"

namespace harrowlin::agent::testing {

using Bytes = std::vector<std::uint8_t>;

// Another application on the same X display, written directly against the selection protocol so
// that it checks ours independently: it can own CLIPBOARD (served on a thread of its own, in INCR
// pieces when asked to) and read what the current owner offers (following INCR).
class OtherApp {
  public:
    explicit OtherApp(const std::string& displayName);
    ~OtherApp();
    OtherApp(const OtherApp&) = delete;
    OtherApp& operator=(const OtherApp&) = delete;

    // Takes the clipboard offering data by target name. Data larger than incrChunk (when not 0)
    // goes by INCR in pieces of that size.
    void offer(std::map<std::string, Bytes> targets, std::size_t incrChunk = 0);
    // Takes the clipboard and never answers a request.
    void offerSilently();
    // From now on each answer (and each piece of an INCR transfer) goes out this long after it
    // was asked for, as from an application that is busy.
    void answerAfter(std::chrono::milliseconds delay);

    struct Received {
        Bytes data;
        std::string type;
        bool incr = false;
    };
    // The current owner's data for target; nothing when it refuses or does not answer in 5 s.
    std::optional<Received> read(const std::string& target);
    // The target names the owner lists.
    std::vector<std::string> targets();

  private:
    xcb_atom_t atom(xcb_connection_t* c, const std::string& name);
    std::string nameOf(xcb_atom_t atom);
    void serve();
    // Waits answerDelay_ on the owner thread; false when the object is going.
    bool delayAnswer();
    void onRequest(const xcb_selection_request_event_t& r);
    // Waits on the requestor connection for an event that match accepts; null at the deadline.
    xcb_generic_event_t* waitFor(bool (*match)(xcb_generic_event_t*, void*), void* context);

    struct Send {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        Bytes data;
        std::size_t offset;
    };

    // The owner side, served by its thread.
    xcb_connection_t* owner_;
    xcb_window_t ownerWindow_;
    xcb_atom_t clipboard_, targets_, incr_;
    WakeEvent stop_;  // ends the owner thread
    std::thread thread_;
    std::mutex mutex_;
    std::map<xcb_atom_t, Bytes> offered_;
    std::size_t incrChunk_ = 0;
    bool silent_ = false;
    std::chrono::milliseconds answerDelay_{0};
    std::vector<Send> sends_;

    // The requestor side, used by the test's thread.
    xcb_connection_t* requestor_;
    xcb_window_t requestorWindow_;
};

}  // namespace harrowlin::agent::testing
