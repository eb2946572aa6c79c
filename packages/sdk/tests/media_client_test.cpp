// The media client against scripted media ports and relays on loopback.

#include "harrowlin/sdk/media_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/sdk_error.h"
#include "io_thread.h"
#include "scripted_peer.h"
#include "websocket_peer.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::MediaFrame;
using testing::IoThread;
using testing::ScriptedPeer;
using testing::WebSocketPeer;

// Builds a frame whose payload byte i is (i * 7 + id) truncated to 8 bits, so frames of equal size
// but different ids differ; for id 1 and i 40 that is 281, stored as 25. Only frame 0 is a
// keyframe, and byteCount always equals size.
MediaFrame frame(std::uint64_t id, std::size_t size) {
    MediaFrame f;
    f.meta.frameID = id;
    f.meta.width = 1920;
    f.meta.height = 1080;
    f.meta.isKeyframe = id == 0;
    f.meta.byteCount = static_cast<std::int64_t>(size);
    f.meta.presentationTimeMillis = 1000 + id;
    f.payload.resize(size);
    for (std::size_t i = 0; i < size; ++i) f.payload[i] = static_cast<std::uint8_t>(i * 7 + id);
    return f;
}

// Concatenates each frame's MediaFrameCodec record, as the agent sends them back to back on one
// connection.
Bytes join(const std::vector<MediaFrame>& frames) {
    Bytes all;
    for (const auto& f : frames) {
        const auto record = protocol::MediaFrameCodec::encode(f);
        all.insert(all.end(), record.begin(), record.end());
    }
    return all;
}

class MediaClientTest : public ::testing::Test {
  protected:
    // Returns the SDKError that connect threw; if connect succeeds, the test is failed and
    // notConnected is returned so the caller still has an error to check.
    SDKError connectError(std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
        auto client = MediaClient::create(io_.executor(), timeout);
        try {
            io_.run(client->connect("127.0.0.1", port, "ticket"));
        } catch (const SDKError& error) {
            return error;
        }
        ADD_FAILURE() << "connected";
        return SDKError::notConnected();
    }

    // Connects client to agent with the ticket "t" and takes the ticket off the wire.
    AsyncStream<MediaFrame> connectTo(ScriptedPeer& agent, MediaClient& client) {
        // connect finishes here before accept is called, so the ticket is read only after the
        // connection is accepted.
        auto stream = io_.run(client.connect("127.0.0.1", agent.port(), "t"));
        agent.accept();
        agent.readSome();
        return stream;
    }

    IoThread io_;
};

TEST_F(MediaClientTest, SendsTheTicketFirstThenYieldsRecordsHoweverTheyAreCut) {
    ScriptedPeer agent;
    auto client = MediaClient::create(io_.executor(), 5s);
    auto stream = io_.run(client->connect("127.0.0.1", agent.port(), "c0ffee"));
    agent.accept();
    const auto ticket = agent.readSome();
    // The ticket goes out first as a 4-byte big-endian length (6) followed by its six characters.
    EXPECT_EQ(ticket, (Bytes{0, 0, 0, 6, 'c', '0', 'f', 'f', 'e', 'e'}));

    const std::vector<MediaFrame> frames = {frame(0, 300000), frame(1, 10), frame(2, 0),
                                            frame(3, 4000)};
    const auto first = join({frames[0]});
    // One record split over two reads, then three records in one read.
    auto pending = io_.start(stream.next());
    agent.writeRaw(std::span(first).first(1000));
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "part of a record came";
    agent.writeRaw(std::span(first).subspan(1000));
    agent.writeRaw(join({frames[1], frames[2], frames[3]}));
    for (const auto& expected : frames) {
        // The first frame is answered by the next() started earlier; each later frame comes from a
        // fresh next().
        const auto received =
            &expected == &frames[0] ? testing::ready(pending) : io_.run(stream.next());
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, expected);
    }
    // The agent closing ends the stream; disconnect() afterwards does nothing.
    agent.closeConnection();
    // After the agent closes, next() yields nullopt; calling disconnect() twice after that neither
    // throws nor blocks.
    EXPECT_EQ(io_.run(stream.next()), std::nullopt);
    client->disconnect();
    client->disconnect();
}

TEST_F(MediaClientTest, ARecordLongerThanAnyFrameEndsTheStream) {
    struct Case {
        std::string what;
        Bytes header;  // the lengths that start a record
    };
    // hugePayload is a record start: a 4-byte meta length (only the last byte is set, so meta must
    // fit in 255 bytes), the meta, then a payload length of 0xFFFFFFF0; the other case sets the
    // meta length itself to 0xFFFFFFF0.
    const Bytes meta = protocol::encodeScreenFrameMeta(frame(1, 10).meta);
    Bytes hugePayload = {0, 0, 0, static_cast<std::uint8_t>(meta.size())};
    hugePayload.insert(hugePayload.end(), meta.begin(), meta.end());
    hugePayload.insert(hugePayload.end(), {0xFF, 0xFF, 0xFF, 0xF0});
    const std::vector<Case> cases = {
        {"huge meta", {0xFF, 0xFF, 0xFF, 0xF0}},
        {"huge payload", hugePayload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer agent;
        auto client = MediaClient::create(io_.executor(), 5s);
        auto stream = connectTo(agent, *client);
        // A good record, then one that announces nearly 4 GiB, and the start of it.
        Bytes bytes = join({frame(0, 100)});
        bytes.insert(bytes.end(), c.header.begin(), c.header.end());
        // 65536 bytes of the oversized body follow, so the client must end the stream instead of
        // waiting for the rest.
        bytes.insert(bytes.end(), 65536, 'x');
        agent.writeRaw(bytes);
        const auto first = io_.run(stream.next());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->meta.frameID, 0u);
        EXPECT_EQ(io_.run(stream.next(), 5s), std::nullopt);
        // An empty read means the client closed the connection after rejecting the record.
        EXPECT_TRUE(agent.readSome().empty()) << "the connection stayed open";

        // The same through a relay, where records are joined across messages.
        WebSocketPeer relay;
        auto connecting = io_.start(client->connectViaRelay(relay.url(), std::nullopt));
        relay.accept();
        auto relayed = testing::ready(connecting);
        relay.sendBinary(join({frame(0, 100)}));
        // The second relay message carries only the oversized header and the 65536 bytes after it,
        // taken from the end of bytes.
        relay.sendBinary(Bytes(bytes.end() - 65536 - c.header.size(), bytes.end()));
        const auto relayedFirst = io_.run(relayed.next());
        ASSERT_TRUE(relayedFirst);
        EXPECT_EQ(relayedFirst->meta.frameID, 0u);
        EXPECT_EQ(io_.run(relayed.next(), 5s), std::nullopt);
        // read() returning false shows the client closed the relay link too.
        EXPECT_FALSE(relay.read());
    }
}

TEST_F(MediaClientTest, FramesKeptForASlowConsumerAreBoundedInBytes) {
    ScriptedPeer agent;
    auto client = MediaClient::create(io_.executor(), 5s);
    auto stream = connectTo(agent, *client);
    // 36 key frames of 4 MiB that nobody takes yet: the client keeps 64 MiB of them at most.
    constexpr int kCount = 36;
    constexpr std::size_t kSize = 4 * 1024 * 1024;
    std::vector<MediaFrame> frames;
    for (int i = 0; i < kCount; ++i) frames.push_back(frame(static_cast<std::uint64_t>(i), kSize));
    const Bytes records = join(frames);
    // 36 frames of 4 MiB make 144 MiB, so staying under 108 MiB shows the writer stalled before
    // everything was taken.
    const std::size_t taken = agent.writeUntilStalled(records);
    EXPECT_LT(taken, std::size_t{108} << 20);

    // The rest is written on its own thread while this thread drains frames through next(), and
    // the thread is joined after all 36 frames have arrived.
    std::thread writer([&] { agent.writeRaw(std::span(records).subspan(taken)); });
    for (const auto& expected : frames) {
        const auto received = io_.run(stream.next());
        ASSERT_TRUE(received);
        ASSERT_EQ(received->meta.frameID, expected.meta.frameID);
        ASSERT_EQ(received->payload.size(), kSize);
    }
    writer.join();
}

TEST_F(MediaClientTest, ConnectFailuresAreSDKErrors) {
    const auto invalid = connectError(0);
    EXPECT_EQ(invalid.kind(), SDKError::Case::connectionFailed);
    EXPECT_EQ(invalid.text(), "invalid port 0");

    testing::RefusingPort refusing;
    const auto refused = connectError(refusing.port());
    EXPECT_EQ(refused.text(), "Connection refused");

    testing::UnansweringListener unanswering;
    // A 1500 ms time-out is reported in whole seconds, so the text says 1s.
    const auto timedOut = connectError(unanswering.port(), 1500ms);
    EXPECT_EQ(timedOut.kind(), SDKError::Case::connectionFailed);
    EXPECT_EQ(timedOut.text(), "media connect timed out after 1s");

    auto client = MediaClient::create(io_.executor(), 10s);
    auto connecting = io_.start(client->connect("127.0.0.1", unanswering.port(), "t"));
    ASSERT_EQ(connecting.wait_for(200ms), std::future_status::timeout);
    // disconnect() while connect is still pending ends that connect with a disconnected error
    // instead of letting it wait out the 10 s.
    client->disconnect();
    ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
    try {
        connecting.get();
        ADD_FAILURE() << "connected";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::disconnected);
    }
}

TEST_F(MediaClientTest, DroppingTheStreamEndsTheConnectionButNotALaterOne) {
    ScriptedPeer agent;
    auto client = MediaClient::create(io_.executor(), 5s);
    { auto stream = connectTo(agent, *client); }
    EXPECT_TRUE(agent.readSome().empty()) << "the connection stayed open";

    // Connecting again ends the earlier stream; dropping that earlier stream later leaves the new
    // connection alone.
    auto earlier = std::make_optional(io_.run(client->connect("127.0.0.1", agent.port(), "one")));
    agent.accept();
    agent.readSome();
    auto current = io_.run(client->connect("127.0.0.1", agent.port(), "two"));
    // The second connect ends the earlier stream, so its next() yields nullopt.
    EXPECT_EQ(io_.run(earlier->next()), std::nullopt);
    ScriptedPeer& sameAgent = agent;
    // This accepts the second connection on the same listener and reads its ticket.
    sameAgent.accept();
    sameAgent.readSome();
    // Dropping the earlier stream after the new connection exists must not close the new one;
    // frame 5 still reaches current.
    earlier.reset();
    sameAgent.writeRaw(join({frame(5, 16)}));
    const auto received = io_.run(current.next());
    ASSERT_TRUE(received);
    EXPECT_EQ(received->meta.frameID, 5u);
}

TEST_F(MediaClientTest, CancelledWaitsLoseNothing) {
    // A connect that does not get through is given up.
    testing::UnansweringListener silent;
    auto client = MediaClient::create(io_.executor(), 30s);
    const auto began = std::chrono::steady_clock::now();
    // The connect's own time-out is 30 s, so the timer winning at 200 ms and the whole call ending
    // within 2 s shows cancellation stops it.
    EXPECT_TRUE(io_.runAgainstTimer(client->connect("127.0.0.1", silent.port(), "t"), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

    // A frame that comes after a cancelled next() goes to the next one.
    ScriptedPeer agent;
    auto stream = connectTo(agent, *client);
    // A next() cancelled at 100 ms must not take the frame written afterwards; the following
    // next() receives it whole.
    EXPECT_TRUE(io_.runAgainstTimer(stream.next(), 100ms));
    agent.writeRaw(join({frame(0, 1000)}));
    EXPECT_EQ(io_.run(stream.next()), frame(0, 1000));
}

TEST_F(MediaClientTest, OverTheRelayRecordsMayBeSplitAcrossMessages) {
    WebSocketPeer relay;
    auto client = MediaClient::create(io_.executor(), 5s);
    auto connecting = io_.start(client->connectViaRelay(relay.url("/relay/fp-media"), "tok"));
    // The token is appended to the path as a token query parameter.
    EXPECT_EQ(relay.accept(), "/relay/fp-media?token=tok");
    auto stream = testing::ready(connecting);

    const std::vector<MediaFrame> frames = {frame(0, 5000), frame(1, 3), frame(2, 70000)};
    relay.sendBinary(join({frames[0]}));
    // A text message between binary ones is skipped and not delivered as a frame.
    relay.sendText("ignored");
    const auto rest = join({frames[1], frames[2]});
    // Frames 1 and 2 are split at byte 100 over two binary messages, so the client has to join
    // records across messages.
    relay.sendBinary(Bytes(rest.begin(), rest.begin() + 100));
    relay.sendBinary(Bytes(rest.begin() + 100, rest.end()));
    for (const auto& expected : frames) {
        const auto received = io_.run(stream.next());
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, expected);
    }
    // The consumer stopping closes the link going away.
    { auto ended = std::move(stream); }
    EXPECT_FALSE(relay.read());
    EXPECT_EQ(relay.closeCode(), 1001);

    // The relay closing ends a stream.
    connecting = io_.start(client->connectViaRelay(relay.url(), std::nullopt));
    // With no token, the request is the relay's plain path with no query.
    EXPECT_EQ(relay.accept(), "/relay/room");
    auto again = testing::ready(connecting);
    relay.close();
    EXPECT_EQ(io_.run(again.next()), std::nullopt);
}

}  // namespace
}  // namespace harrowlin::sdk
