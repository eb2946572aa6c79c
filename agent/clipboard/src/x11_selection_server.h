#pragma once

// Serving the CLIPBOARD selection to other applications while the pasteboard owns it, large data
// in INCR steps.

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "x11_selection.h"

namespace harrowlin::agent::x11_selection {

// A requestor that stops taking INCR chunks is given up after this long.
constexpr auto kIncrSendTimeout = std::chrono::seconds(10);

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

}  // namespace harrowlin::agent::x11_selection
