#pragma once

// Reading the CLIPBOARD selection from another owner, INCR transfers included.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "harrowlin/clipboard/pasteboard_access.h"
#include "harrowlin/clipboard/x11_pasteboard.h"
#include "x11_selection.h"

namespace harrowlin::agent::x11_selection {

// After an owner failed to answer in time, it is not asked again for this long (or until the
// clipboard changes hands), so that one read does not wait once per target.
constexpr auto kUnresponsiveOwnerPause = std::chrono::seconds(10);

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

}  // namespace harrowlin::agent::x11_selection
