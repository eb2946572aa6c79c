#pragma once

// The relay's rooms: which links of an agent and of its clients are in each room, how a client
// pairs with the agent's control link, who replaces whom and what the sweep ends. Pure logic over
// the links as members, so that it runs without sockets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace harrowlin::relay {

enum class Role { agentControl, agentMedia, clientControl, clientMedia };

inline bool isAgent(Role role) {
    return role == Role::agentControl || role == Role::agentMedia;
}
inline bool isMedia(Role role) {
    return role == Role::agentMedia || role == Role::clientMedia;
}

// How a link is named in the log: "agent 01234567… (control) from 192.0.2.1".
inline std::string describe(Role role, const std::string& room, const std::string& address) {
    return std::string(isAgent(role) ? "agent " : "client ") + room.substr(0, 8) + "… (" +
           (isMedia(role) ? "media" : "control") + ") from " + address;
}

// The WebSocket close codes that the rooms end links with.
enum class CloseCode : std::uint16_t { goingAway = 1001, tryAgainLater = 1013 };

// The WebSocket close reasons that tell a link's owner it was replaced.
inline constexpr std::string_view kAgentTookTheRoom = "another agent took the room";
inline constexpr std::string_view kClientTookTheRoom = "another client took the room";

// The rooms, keyed by the agent's fingerprint. A Member (a link) provides:
//   Role role() const; const std::string& room() const; const std::string& address() const;
//   void close(CloseCode, std::string reason = ..., std::string_view wire = {}) and
//   void abort(std::string reason): end the member, which calls leave() for it before returning;
//     a member already ending ignores both;
//   const std::string& leaveReason() const: why it left, for the log;
//   void wake(): resumes its reader if it waits for its peer;
//   void awaitKeyframe(): a viewer skips to the next key frame;
//   void pushMedia(const Record&, bool isKeyframe): queues a media record for a viewer;
//   bool writeStalled(Clock::time_point), bool tooSlow(Clock::time_point),
//   bool waitedTooLongForAgent(Clock::time_point) const: what the sweep ends links for.
// Not thread-safe: the relay runs it on one thread.
template <class Member>
class Rooms {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string&)>;

    // log: where the lines about links joining and leaving go.
    explicit Rooms(Log log) : log_(std::move(log)) {}

    // Takes the member into its room, ending those it replaces: a newer agent link the older one
    // (and the client paired with it), a newer client the older client.
    void join(const std::shared_ptr<Member>& member) {
        // Rooms are only erased by the sweep, so `room` stays valid while the closes below run
        // leave() for the links they end.
        Room& room = rooms_[member->room()];
        switch (member->role()) {
            case Role::agentControl:
                // The agent restarted, or its old link is dead: the new one takes over, and a
                // client of the old one has to start again. Only a proven agent gets here on a
                // relay that checks tokens.
                if (auto old = room.agentControl) {
                    auto client = room.paired ? room.client : nullptr;
                    room.paired = false;
                    if (client) client->close(CloseCode::goingAway);
                    old->close(CloseCode::goingAway, "replaced by another agent link",
                               kAgentTookTheRoom);
                }
                room.agentControl = member;
                if (room.client) {
                    room.paired = true;
                    room.client->wake();
                }
                break;
            case Role::clientControl:
                // A client that vanished (a phone that changed networks) would hold the room
                // until its link times out: the newer client takes it. The agent's link is cycled
                // with the old client's leaving, so the new client starts on a fresh one.
                if (auto old = room.client) {
                    old->close(CloseCode::goingAway, "replaced by another client",
                               kClientTookTheRoom);
                }
                room.client = member;
                room.paired = room.agentControl != nullptr;
                break;
            case Role::agentMedia:
                if (auto old = room.agentMedia) {
                    room.agentMedia = nullptr;  // the viewers stay for the new link
                    old->close(CloseCode::goingAway, "replaced by another agent link",
                               kAgentTookTheRoom);
                }
                room.agentMedia = member;
                for (const auto& viewer : room.viewers) viewer->awaitKeyframe();
                break;
            case Role::clientMedia:
                room.viewers.push_back(member);
                member->awaitKeyframe();
                break;
        }
        log_(describe(member->role(), member->room(), member->address()) + " joined");
    }

    // Takes the member out of its room, if it is still there, and ends the links that cannot go
    // on without it: the peer of a paired control link, the viewers of the agent's media link.
    void leave(Member& member) {
        const auto found = rooms_.find(member.room());
        if (found == rooms_.end()) return;
        Room& room = found->second;
        std::shared_ptr<Member> kept;  // keeps `member` alive to the end
        std::vector<std::shared_ptr<Member>> ending;
        switch (member.role()) {
            case Role::agentControl:
                if (room.agentControl.get() != &member) break;
                kept = std::move(room.agentControl);
                if (room.paired && room.client) ending.push_back(room.client);
                room.paired = false;
                break;
            case Role::clientControl:
                if (room.client.get() != &member) break;
                kept = std::move(room.client);
                // Every client starts on a fresh, unauthenticated link of the agent's.
                if (room.paired && room.agentControl) ending.push_back(room.agentControl);
                room.paired = false;
                break;
            case Role::agentMedia:
                if (room.agentMedia.get() != &member) break;
                kept = std::move(room.agentMedia);
                ending = room.viewers;
                break;
            case Role::clientMedia:
                for (auto it = room.viewers.begin(); it != room.viewers.end(); ++it) {
                    if (it->get() == &member) {
                        kept = std::move(*it);
                        room.viewers.erase(it);
                        break;
                    }
                }
                break;
        }
        if (!kept) return;
        log_(describe(member.role(), member.room(), member.address()) +
             " left: " + member.leaveReason());
        for (const auto& other : ending) other->close(CloseCode::goingAway);
    }

    // The control link paired with this one, if any.
    Member* peerOf(const Member& member) const {
        const auto found = rooms_.find(member.room());
        if (found == rooms_.end() || !found->second.paired) return nullptr;
        const Room& room = found->second;
        if (member.role() == Role::agentControl && room.agentControl.get() == &member)
            return room.client.get();
        if (member.role() == Role::clientControl && room.client.get() == &member)
            return room.agentControl.get();
        return nullptr;
    }

    // Hands a media record to every viewer of the room. isKeyframe() says whether the record is
    // a key frame; it is asked only when someone watches.
    template <class Record, class IsKeyframe>
    void broadcast(const std::string& roomName, const Record& record, IsKeyframe&& isKeyframe) {
        const auto found = rooms_.find(roomName);
        if (found == rooms_.end() || found->second.viewers.empty()) return;
        const bool keyframe = isKeyframe();
        for (const auto& viewer : found->second.viewers) viewer->pushMedia(record, keyframe);
    }

    // Forgets empty rooms and ends the links that hold the relay up: a write the peer takes
    // nothing of, a message that makes too little progress, a client that waited too long for
    // its agent.
    void sweep(Clock::time_point now) {
        std::erase_if(rooms_, [](const auto& entry) { return entry.second.empty(); });
        std::vector<std::shared_ptr<Member>> stalled;
        for (const auto& [name, room] : rooms_) {
            for (const auto* member : {&room.agentControl, &room.client, &room.agentMedia}) {
                if (*member && (*member)->writeStalled(now)) stalled.push_back(*member);
            }
            for (const auto& viewer : room.viewers) {
                if (viewer->writeStalled(now)) stalled.push_back(viewer);
            }
        }
        for (const auto& member : stalled) member->abort("it stopped reading");
        std::vector<std::shared_ptr<Member>> slow;
        for (const auto& [name, room] : rooms_) {
            for (const auto* member : {&room.agentControl, &room.client, &room.agentMedia}) {
                if (*member && (*member)->tooSlow(now)) slow.push_back(*member);
            }
        }
        for (const auto& member : slow) member->abort("its message made too little progress");
        std::vector<std::shared_ptr<Member>> unanswered;
        for (const auto& [name, room] : rooms_) {
            if (room.client && room.client->waitedTooLongForAgent(now))
                unanswered.push_back(room.client);
        }
        for (const auto& member : unanswered) {
            member->close(CloseCode::tryAgainLater, "no agent came");
        }
    }

    // Every member of every room.
    std::vector<std::shared_ptr<Member>> members() const {
        std::vector<std::shared_ptr<Member>> all;
        for (const auto& [name, room] : rooms_) {
            for (const auto* member : {&room.agentControl, &room.client, &room.agentMedia}) {
                if (*member) all.push_back(*member);
            }
            all.insert(all.end(), room.viewers.begin(), room.viewers.end());
        }
        return all;
    }

    // How many rooms are held, the empty ones the sweep has not yet forgotten included.
    std::size_t size() const { return rooms_.size(); }

  private:
    struct Room {
        std::shared_ptr<Member> agentControl;
        std::shared_ptr<Member> client;
        // The client and the agent's control link are joined: they pass messages, and the end of
        // one ends the other.
        bool paired = false;
        std::shared_ptr<Member> agentMedia;
        std::vector<std::shared_ptr<Member>> viewers;

        bool empty() const { return !agentControl && !client && !agentMedia && viewers.empty(); }
    };

    Log log_;
    std::unordered_map<std::string, Room> rooms_;
};

}  // namespace harrowlin::relay
