// The relay's rooms as logic: links that record what the rooms do to them, no sockets.

#include "relay_rooms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlin::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kRoom = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherRoom = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A link that leaves its room when it is ended, as the relay's own do, and records the rest.
class FakeLink {
  public:
    FakeLink(Rooms<FakeLink>& rooms, Role role, std::string room)
        : rooms_(rooms), role_(role), room_(std::move(room)) {}

    Role role() const { return role_; }
    const std::string& room() const { return room_; }
    const std::string& address() const { return address_; }

    void close(CloseCode code, std::string reason = "closed by the relay",
               std::string_view wire = {}) {
        if (ended) return;
        ended = true;
        closeCode = code;
        closeWire = std::string(wire);
        leaveReason_ = std::move(reason);
        rooms_.leave(*this);
    }
    void abort(std::string reason) {
        if (ended) return;
        ended = true;
        leaveReason_ = std::move(reason);
        rooms_.leave(*this);
    }
    const std::string& leaveReason() const { return leaveReason_; }

    void wake() { ++wakes; }
    void awaitKeyframe() { awaitingKeyframe = true; }
    void pushMedia(const std::string& record, bool keyframe) {
        records.push_back(record + (keyframe ? " (key)" : ""));
    }

    bool writeStalled(Rooms<FakeLink>::Clock::time_point) { return stalled; }
    bool tooSlow(Rooms<FakeLink>::Clock::time_point) { return slow; }
    bool waitedTooLongForAgent(Rooms<FakeLink>::Clock::time_point) const { return waitedTooLong; }

    bool ended = false;
    std::optional<CloseCode> closeCode;  // absent: aborted, or still open
    std::string closeWire;
    int wakes = 0;
    bool awaitingKeyframe = false;
    std::vector<std::string> records;
    bool stalled = false;
    bool slow = false;
    bool waitedTooLong = false;

  private:
    Rooms<FakeLink>& rooms_;
    const Role role_;
    const std::string room_;
    const std::string address_ = "192.0.2.7";
    std::string leaveReason_;
};

class RelayRoomsTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeLink> join(Role role, const std::string& room = kRoom) {
        auto link = std::make_shared<FakeLink>(rooms, role, room);
        rooms.join(link);
        return link;
    }

    std::vector<std::string> log;
    Rooms<FakeLink> rooms{[this](const std::string& line) { log.push_back(line); }};
};

TEST_F(RelayRoomsTest, AClientAndTheAgentsControlLinkPairInEitherOrder) {
    // The client first: it waits, and the agent's arrival wakes it.
    auto client = join(Role::clientControl);
    EXPECT_EQ(rooms.peerOf(*client), nullptr);
    auto agent = join(Role::agentControl);
    EXPECT_EQ(client->wakes, 1);
    EXPECT_EQ(rooms.peerOf(*client), agent.get());
    EXPECT_EQ(rooms.peerOf(*agent), client.get());

    // The agent first, in a room of its own: nothing to wake, paired at once.
    auto otherAgent = join(Role::agentControl, kOtherRoom);
    EXPECT_EQ(rooms.peerOf(*otherAgent), nullptr);
    auto otherClient = join(Role::clientControl, kOtherRoom);
    EXPECT_EQ(rooms.peerOf(*otherAgent), otherClient.get());
    EXPECT_EQ(otherClient->wakes, 0);

    // Media links have no peer.
    auto media = join(Role::agentMedia);
    EXPECT_EQ(rooms.peerOf(*media), nullptr);
    EXPECT_THAT(log, ElementsAre("client 01234567… (control) from 192.0.2.7 joined",
                                 "agent 01234567… (control) from 192.0.2.7 joined",
                                 "agent fedcba98… (control) from 192.0.2.7 joined",
                                 "client fedcba98… (control) from 192.0.2.7 joined",
                                 "agent 01234567… (media) from 192.0.2.7 joined"));
}

TEST_F(RelayRoomsTest, EitherEndOfAPairLeavingEndsTheOther) {
    auto client = join(Role::clientControl);
    auto agent = join(Role::agentControl);
    client->abort("closed 1000");
    // The agent's next link starts a fresh connection for the next client.
    EXPECT_TRUE(agent->ended);
    EXPECT_EQ(agent->closeCode, CloseCode::goingAway);
    EXPECT_THAT(rooms.members(), IsEmpty());

    auto secondAgent = join(Role::agentControl);
    auto secondClient = join(Role::clientControl);
    secondAgent->abort("timed out");
    EXPECT_TRUE(secondClient->ended);
    EXPECT_EQ(secondClient->closeCode, CloseCode::goingAway);
    EXPECT_THAT(log,
                ::testing::Contains("client 01234567… (control) from 192.0.2.7 left: closed 1000"));
    EXPECT_THAT(log,
                ::testing::Contains("agent 01234567… (control) from 192.0.2.7 left: timed out"));

    // An agent with no client leaves alone, and a link no longer in its room changes nothing.
    auto lone = join(Role::agentControl);
    rooms.leave(*client);
    EXPECT_FALSE(lone->ended);
    lone->abort("timed out");
    EXPECT_THAT(rooms.members(), IsEmpty());
}

TEST_F(RelayRoomsTest, ANewerAgentLinkTakesTheRoomAndItsClientStartsAgain) {
    auto oldAgent = join(Role::agentControl);
    auto client = join(Role::clientControl);
    auto newAgent = join(Role::agentControl);

    EXPECT_EQ(oldAgent->closeCode, CloseCode::goingAway);
    EXPECT_EQ(oldAgent->closeWire, kAgentTookTheRoom);
    EXPECT_EQ(oldAgent->leaveReason(), "replaced by another agent link");
    EXPECT_EQ(client->closeCode, CloseCode::goingAway);
    EXPECT_FALSE(newAgent->ended);
    EXPECT_THAT(rooms.members(), ElementsAre(newAgent));

    auto nextClient = join(Role::clientControl);
    EXPECT_EQ(rooms.peerOf(*newAgent), nextClient.get());
}

TEST_F(RelayRoomsTest, ANewerClientTakesTheRoomOnAFreshAgentLink) {
    auto agent = join(Role::agentControl);
    auto oldClient = join(Role::clientControl);
    auto newClient = join(Role::clientControl);

    EXPECT_EQ(oldClient->closeCode, CloseCode::goingAway);
    EXPECT_EQ(oldClient->closeWire, kClientTookTheRoom);
    EXPECT_EQ(oldClient->leaveReason(), "replaced by another client");
    // The agent link the old client used is cycled; the new client waits for the next one.
    EXPECT_TRUE(agent->ended);
    EXPECT_FALSE(newClient->ended);
    EXPECT_EQ(rooms.peerOf(*newClient), nullptr);

    auto nextAgent = join(Role::agentControl);
    EXPECT_EQ(rooms.peerOf(*newClient), nextAgent.get());
    EXPECT_EQ(newClient->wakes, 1);
}

TEST_F(RelayRoomsTest, MediaRecordsReachEveryViewerFromAKeyFrame) {
    int asked = 0;
    auto isKeyframe = [&] {
        ++asked;
        return true;
    };
    auto media = join(Role::agentMedia);
    rooms.broadcast(kRoom, std::string("unwatched"), isKeyframe);
    EXPECT_EQ(asked, 0);  // nobody watches: the record is not even read

    auto first = join(Role::clientMedia);
    auto second = join(Role::clientMedia);
    auto elsewhere = join(Role::clientMedia, kOtherRoom);
    EXPECT_TRUE(first->awaitingKeyframe);
    rooms.broadcast(kRoom, std::string("frame"), isKeyframe);
    rooms.broadcast(kRoom, std::string("delta"), [] { return false; });
    EXPECT_EQ(asked, 1);  // once for every viewer
    EXPECT_THAT(first->records, ElementsAre("frame (key)", "delta"));
    EXPECT_THAT(second->records, ElementsAre("frame (key)", "delta"));
    EXPECT_THAT(elsewhere->records, IsEmpty());

    // A viewer leaving takes only itself out.
    second->abort("closed 1000");
    EXPECT_FALSE(first->ended);
    EXPECT_FALSE(media->ended);
}

TEST_F(RelayRoomsTest, ANewAgentMediaLinkKeepsTheViewersAndTheEndOfTheLastEndsThem) {
    auto oldMedia = join(Role::agentMedia);
    auto viewer = join(Role::clientMedia);
    viewer->awaitingKeyframe = false;

    auto newMedia = join(Role::agentMedia);
    EXPECT_EQ(oldMedia->closeWire, kAgentTookTheRoom);
    EXPECT_FALSE(viewer->ended);
    EXPECT_TRUE(viewer->awaitingKeyframe);  // the new stream starts at its key frame

    newMedia->abort("timed out");
    EXPECT_TRUE(viewer->ended);
    EXPECT_EQ(viewer->closeCode, CloseCode::goingAway);
}

TEST_F(RelayRoomsTest, TheSweepEndsLinksThatHoldTheRelayUpAndForgetsEmptyRooms) {
    auto stalledViewer = join(Role::clientMedia);
    stalledViewer->stalled = true;
    auto slowAgent = join(Role::agentControl, kOtherRoom);
    slowAgent->slow = true;
    // A media record that trickles in holds the relay up as much as a control message.
    auto slowMedia = join(Role::agentMedia, "dddd");
    slowMedia->slow = true;
    auto waitingClient = join(Role::clientControl, "aaaa");
    waitingClient->waitedTooLong = true;
    auto healthy = join(Role::clientControl, "bbbb");
    auto gone = join(Role::agentMedia, "cccc");
    gone->abort("closed 1000");
    EXPECT_EQ(rooms.size(), 6u);

    rooms.sweep(Rooms<FakeLink>::Clock::now());

    EXPECT_EQ(stalledViewer->leaveReason(), "it stopped reading");
    EXPECT_FALSE(stalledViewer->closeCode);  // dropped without a handshake
    EXPECT_EQ(slowAgent->leaveReason(), "its message made too little progress");
    EXPECT_FALSE(slowAgent->closeCode);
    EXPECT_EQ(slowMedia->leaveReason(), "its message made too little progress");
    EXPECT_EQ(waitingClient->closeCode, CloseCode::tryAgainLater);
    EXPECT_EQ(waitingClient->leaveReason(), "no agent came");
    EXPECT_FALSE(healthy->ended);
    EXPECT_EQ(rooms.size(), 5u);  // the empty one went at once, the newly emptied next time
    EXPECT_THAT(rooms.members(), UnorderedElementsAre(healthy));

    rooms.sweep(Rooms<FakeLink>::Clock::now());
    EXPECT_EQ(rooms.size(), 1u);
}

}  // namespace
}  // namespace harrowlin::relay
