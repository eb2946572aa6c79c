#pragma once

// Slots for connections that have not yet proved themselves (control connections waiting for
// authentication, media connections waiting to present a ticket). Each source address holds at
// most a few, so that one host cannot take them all; when every slot is taken, the oldest waiting
// connection makes room for the new one, so that a flood of idle sockets cannot lock a real client
// out for longer than its own reconnecting takes.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace harrowlin::agent {

// Not thread-safe: the owner guards it. Handle: what the owner needs to close an evicted
// connection (a weak pointer, say).
template <class Handle>
class WaitingSlots {
  public:
    using Id = std::uint64_t;

    WaitingSlots(std::size_t total, std::size_t perSource) : total_(total), perSource_(perSource) {}

    struct Taken {
        Id id = 0;                      // 0: no slot (a limit of 0)
        std::optional<Handle> evicted;  // the waiting connection to close to make room
    };

    // Takes a slot for a connection from `source`. When that source, or the whole table, is
    // full, the oldest connection of that source, or of all, gives up its slot and is returned
    // for the owner to close.
    Taken take(const std::string& source, Handle handle) {
        Taken taken;
        if (total_ == 0 || perSource_ == 0) return taken;
        auto& count = perSourceCount_[source];
        if (count >= perSource_) {
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.source == source) {
                    taken.evicted = evict(it);
                    break;
                }
            }
        } else if (entries_.size() >= total_) {
            taken.evicted = evict(entries_.begin());
        }
        taken.id = ++lastId_;
        entries_.emplace(taken.id, Entry{source, std::move(handle)});
        ++perSourceCount_[source];
        return taken;
    }

    // Gives the slot back (authenticated, admitted or closed); false when it was not held any
    // more (evicted meanwhile) or never was.
    bool release(Id id) {
        auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        evict(it);
        return true;
    }

    std::size_t size() const { return entries_.size(); }

    // Empties the table and returns every handle, oldest first.
    template <class F>
    void clear(F&& each) {
        for (auto& [id, entry] : entries_) each(entry.handle);
        entries_.clear();
        perSourceCount_.clear();
    }

  private:
    struct Entry {
        std::string source;
        Handle handle;
    };
    using Entries = std::map<Id, Entry>;  // ids grow: the oldest comes first

    Handle evict(typename Entries::iterator it) {
        Handle handle = std::move(it->second.handle);
        auto count = perSourceCount_.find(it->second.source);
        if (count != perSourceCount_.end() && --count->second == 0) perSourceCount_.erase(count);
        entries_.erase(it);
        return handle;
    }

    const std::size_t total_;
    const std::size_t perSource_;
    Entries entries_;
    std::unordered_map<std::string, std::size_t> perSourceCount_;
    Id lastId_ = 0;
};

}  // namespace harrowlin::agent
