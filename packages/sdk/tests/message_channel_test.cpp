// The TCP message channel against scripted peers on loopback, the relay token URL and the
// one-shot latch.

#include "harrowlin/sdk/message_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/one_shot.h"
#include "harrowlin/sdk/relay_url.h"
#include "harrowlin/sdk/sdk_error.h"
#include "io_thread.h"
#include "scripted_peer.h"
#include "websocket_peer.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using testing::errorCase;
using testing::IoThread;
using testing::ready;
using testing::RefusingPort;
using testing::ScriptedPeer;
using testing::UnansweringListener;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Runs op and returns the SDKError it throws; fails the test when it throws nothing or another
// error.
template <class T>
SDKError sdkErrorOf(IoThread& io, asio::awaitable<T> op) {
    try {
        io.run(std::move(op));
    } catch (const SDKError& error) {
        return error;
    }
    ADD_FAILURE() << "no SDKError";
    return SDKError::connectionFailed("no error");
}

class TCPMessageChannelTest : public ::testing::Test {
  protected:
    std::shared_ptr<TCPMessageChannel> channel(std::uint16_t port,
                                               std::chrono::milliseconds timeout = 10s) {
        return TCPMessageChannel::create(io_.executor(), "127.0.0.1", port, timeout);
    }

    // A channel connected to peer, the connection accepted there.
    std::shared_ptr<TCPMessageChannel> connectedTo(ScriptedPeer& peer) {
        auto tcp = channel(peer.port());
        io_.run(tcp->connect());
        peer.accept();
        return tcp;
    }

    IoThread io_;
};

TEST_F(TCPMessageChannelTest, ConnectFailuresCarryTheirText) {
    const auto invalid = sdkErrorOf(io_, channel(0)->connect());
    EXPECT_EQ(invalid.kind(), SDKError::Case::connectionFailed);
    EXPECT_EQ(invalid.text(), "invalid port 0");

    RefusingPort refusing;
    const auto refused = sdkErrorOf(io_, channel(refusing.port())->connect());
    EXPECT_EQ(refused.kind(), SDKError::Case::connectionFailed);
    EXPECT_EQ(refused.text(), "Connection refused");

    const auto unknownHost = sdkErrorOf(
        io_, TCPMessageChannel::create(io_.executor(), "no-such-host.invalid", 1, 10s)->connect());
    EXPECT_EQ(unknownHost.kind(), SDKError::Case::connectionFailed);
    EXPECT_FALSE(unknownHost.text().empty());

    EXPECT_THROW(TCPMessageChannel::create(io_.executor(), "127.0.0.1", 1, -1ms),
                 std::invalid_argument);
    // The longest time-out is no limit, not an overflow that expires at once.
    ScriptedPeer peer;
    io_.run(channel(peer.port(), std::chrono::milliseconds::max())->connect());
}

TEST_F(TCPMessageChannelTest, AnUnansweredConnectTimesOutWithTheWholeSeconds) {
    UnansweringListener listener;
    const auto started = std::chrono::steady_clock::now();
    const auto error = sdkErrorOf(io_, channel(listener.port(), 1900ms)->connect());
    EXPECT_EQ(error.kind(), SDKError::Case::connectionFailed);
    EXPECT_EQ(error.text(), "connect timed out after 1s");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1800ms);
}

TEST_F(TCPMessageChannelTest, CloseDuringConnectEndsItDisconnected) {
    UnansweringListener listener;
    auto tcp = channel(listener.port());
    auto connecting = io_.start(tcp->connect());
    ASSERT_EQ(connecting.wait_for(200ms), std::future_status::timeout);
    tcp->close();
    ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
    try {
        connecting.get();
        ADD_FAILURE() << "connect succeeded";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::disconnected);
    }
    // Closed is final.
    EXPECT_EQ(sdkErrorOf(io_, tcp->connect()).kind(), SDKError::Case::disconnected);
    EXPECT_EQ(sdkErrorOf(io_, tcp->send(bytes("x"))).kind(), SDKError::Case::notConnected);
}

TEST_F(TCPMessageChannelTest, MessagesArriveWholeHoweverTheyAreCut) {
    ScriptedPeer peer;
    auto tcp = channel(peer.port());
    EXPECT_EQ(sdkErrorOf(io_, tcp->send(bytes("early"))).kind(), SDKError::Case::notConnected);
    io_.run(tcp->connect());
    peer.accept();

    // A message sent by the client goes out framed.
    io_.run(tcp->send(bytes("hello")));
    EXPECT_EQ(peer.readFrame(), bytes("hello"));

    // One message split over two reads; a waiting receive is resumed by it.
    auto waiting = io_.start(tcp->receive());
    const auto split = protocol::FrameCodec::encode(bytes("split message"));
    peer.writeRaw(std::span(split).first(6));
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "half a message came";
    peer.writeRaw(std::span(split).subspan(6));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), bytes("split message"));

    // Messages that nobody waits for are kept in order.
    Bytes three;
    for (auto text : {"a", "bb", "ccc"}) {
        const auto framed = protocol::FrameCodec::encode(bytes(text));
        three.insert(three.end(), framed.begin(), framed.end());
    }
    peer.writeRaw(three);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(io_.run(tcp->receive()), bytes("a"));
    EXPECT_EQ(io_.run(tcp->receive()), bytes("bb"));
    EXPECT_EQ(io_.run(tcp->receive()), bytes("ccc"));
}

TEST_F(TCPMessageChannelTest, CloseEndsAWaitingReceive) {
    ScriptedPeer peer;
    auto tcp = channel(peer.port());
    io_.run(tcp->connect());
    peer.accept();
    auto waiting = io_.start(tcp->receive());
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // One receiver at a time.
    EXPECT_THROW(io_.run(tcp->receive()), std::logic_error);
    tcp->close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(
        try { waiting.get(); } catch (const SDKError& error) {
            EXPECT_EQ(error.kind(), SDKError::Case::disconnected);
            throw;
        },
        SDKError);
    EXPECT_EQ(sdkErrorOf(io_, tcp->send(bytes("x"))).kind(), SDKError::Case::notConnected);
    // The peer sees the connection end.
    EXPECT_FALSE(peer.readFrame());
    tcp->close();  // twice is harmless
}

// count framed messages of size bytes (at least 2), message i starting with i in two bytes.
Bytes numberedMessages(std::size_t count, std::size_t size) {
    Bytes stream;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes message(size, static_cast<std::uint8_t>(i));
        message[0] = static_cast<std::uint8_t>(i >> 8);
        const auto framed = protocol::FrameCodec::encode(message);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    return stream;
}

// Writes stream from `from` on while the channel receives every message of it, in order.
void receiveNumbered(IoThread& io, TCPMessageChannel& tcp, ScriptedPeer& peer, const Bytes& stream,
                     std::size_t from, std::size_t count, std::size_t size) {
    std::thread writer([&] { peer.writeRaw(std::span(stream).subspan(from)); });
    for (std::size_t i = 0; i < count; ++i) {
        const auto message = io.run(tcp.receive());
        ASSERT_EQ(message.size(), size);
        ASSERT_EQ(message[0], static_cast<std::uint8_t>(i >> 8));
        ASSERT_EQ(message[1], static_cast<std::uint8_t>(i));
    }
    writer.join();
}

TEST_F(TCPMessageChannelTest, AReceiverThatFallsBehindPausesTheReaderWithoutLosingMessages) {
    struct Case {
        std::size_t count;
        std::size_t size;
        std::size_t mostTaken;  // what the client and the sockets' buffers take at most meanwhile
    };
    const std::vector<Case> cases = {
        // Far more messages than the channel keeps.
        {4000, 1024, std::size_t{32} << 20},
        // Far more bytes than it keeps: a few MiB, the sockets' buffers some more.
        {300, 256 * 1024, std::size_t{32} << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " messages of " << c.size << " bytes");
        ScriptedPeer peer;
        auto tcp = connectedTo(peer);
        const Bytes stream = numberedMessages(c.count, c.size);
        const std::size_t taken = peer.writeUntilStalled(stream);
        EXPECT_LT(taken, c.mostTaken);
        // Nothing is lost: the rest goes as the receiver takes what was kept.
        receiveNumbered(io_, *tcp, peer, stream, taken, c.count, c.size);
    }
}

TEST_F(TCPMessageChannelTest, WhatEndsTheStreamClosesTheChannelBehindTheMessagesBeforeIt) {
    struct Case {
        std::string what;
        Bytes bytes;
        bool peerCloses;  // after the bytes
    };
    const Bytes first = protocol::FrameCodec::encode(bytes("first"));
    Bytes both = first;
    const auto second = protocol::FrameCodec::encode(bytes("second"));
    both.insert(both.end(), second.begin(), second.end());
    // A header that announces nearly 4 GiB and the start of that payload: the channel does not
    // wait for (and hold) the rest.
    Bytes oversized = first;
    oversized.insert(oversized.end(), {0xFF, 0xFF, 0xFF, 0xF0});
    oversized.insert(oversized.end(), 65536, 'x');
    const std::vector<Case> cases = {
        {"two messages and the end in one read", both, true},
        {"a frame longer than any message", oversized, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        auto tcp = connectedTo(peer);
        auto waiting = io_.start(tcp->receive());
        ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        peer.writeRaw(c.bytes);
        if (c.peerCloses) peer.closeConnection();

        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), bytes("first"));
        // What came after it may have been kept, but the channel closed behind it.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(sdkErrorOf(io_, tcp->receive()).kind(), SDKError::Case::disconnected);
        EXPECT_EQ(sdkErrorOf(io_, tcp->send(bytes("late"))).kind(), SDKError::Case::notConnected);
        if (!c.peerCloses) {
            EXPECT_FALSE(peer.readFrame()) << "the connection stayed open";
        }
    }
}

TEST(RelayToken, IsAppendedAsItStands) {
    struct Case {
        std::string url;
        std::optional<std::string> token;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"wss://relay.example/relay/abc", std::nullopt, "wss://relay.example/relay/abc"},
        {"wss://relay.example/relay/abc", "", "wss://relay.example/relay/abc"},
        {"wss://relay.example/relay/abc", "t0k", "wss://relay.example/relay/abc?token=t0k"},
        {"wss://relay.example/relay/abc?", "t0k", "wss://relay.example/relay/abc??token=t0k"},
        {"wss://relay.example/relay/abc?room=1", "t0k",
         "wss://relay.example/relay/abc?room=1&token=t0k"},
        {"ws://127.0.0.1:9/r", "a.b-c_~%41", "ws://127.0.0.1:9/r?token=a.b-c_~%41"},
        // A token that would not make a URL is dropped.
        {"ws://127.0.0.1:9/r", "has space", "ws://127.0.0.1:9/r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appendingRelayToken(c.url, c.token), c.expected)
            << c.url << " + " << c.token.value_or("(none)");
    }
}

}  // namespace
}  // namespace harrowlin::sdk

namespace harrowlin::sdk {
namespace {

using testing::WebSocketPeer;

class RelayMessageChannelTest : public ::testing::Test {
  protected:
    // Connects the channel to the scripted relay, which takes the link.
    void connect(RelayMessageChannel& channel) {
        auto connecting = io_.start(channel.connect());
        relay_.accept();
        ready(connecting);
    }

    IoThread io_;
    WebSocketPeer relay_;
};

TEST_F(RelayMessageChannelTest, CarriesBinaryMessagesSkipsTextAndClosesGoingAway) {
    auto relay =
        RelayMessageChannel::create(io_.executor(), relay_.url("/relay/abc?room=1"), "t0k");
    EXPECT_EQ(relay->url(), relay_.url("/relay/abc?room=1&token=t0k"));
    // Nothing open yet.
    try {
        io_.run(relay->receive());
        ADD_FAILURE() << "received";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::notConnected);
    }

    // The connect returns once the relay took the link.
    auto connecting = io_.start(relay->connect());
    EXPECT_EQ(relay_.accept(), "/relay/abc?room=1&token=t0k");
    ready(connecting);
    io_.run(relay->send(Bytes{'{', '}', 0, 1}));
    const auto sent = relay_.read();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->first, (Bytes{'{', '}', 0, 1}));
    EXPECT_TRUE(sent->second) << "sent as text";

    relay_.sendBinary(bytes("one"));
    relay_.sendText("skip me");
    relay_.sendBinary(bytes("two"));
    EXPECT_EQ(io_.run(relay->receive()), bytes("one"));
    EXPECT_EQ(io_.run(relay->receive()), bytes("two"));

    auto waiting = io_.start(relay->receive());
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // it waits on the link
    relay->close();
    EXPECT_FALSE(relay_.read());
    EXPECT_EQ(relay_.closeCode(), 1001);
    EXPECT_EQ(errorCase(waiting), SDKError::Case::disconnected);
    try {
        io_.run(relay->send(bytes("late")));
        ADD_FAILURE() << "sent";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::notConnected);
    }
}

TEST_F(RelayMessageChannelTest, CloseEndsASendThatARelayNoLongerReads) {
    auto relay = RelayMessageChannel::create(io_.executor(), relay_.url(), std::nullopt);
    connect(*relay);
    // The relay reads nothing: a message larger than the sockets hold cannot go out.
    auto stuck = io_.start(relay->send(Bytes(64 * 1024 * 1024, 'x')));
    auto queued = io_.start(relay->send(bytes("behind it")));
    auto receiving = io_.start(relay->receive());
    EXPECT_EQ(stuck.wait_for(300ms), std::future_status::timeout);

    relay->close();
    for (auto* op : {&stuck, &queued})
        EXPECT_EQ(errorCase(*op, 15s), SDKError::Case::connectionFailed);
    EXPECT_EQ(errorCase(receiving, 15s), SDKError::Case::disconnected);
}

RelayOptions idleAfter(std::chrono::milliseconds timeout) {
    RelayOptions options;
    options.idleTimeout = timeout;
    return options;
}

TEST_F(RelayMessageChannelTest, ASilentRelayOrALinkTheClientFailedEndsSoon) {
    // A relay that stops answering (a network gone): pinged, then given up.
    auto silent =
        RelayMessageChannel::create(io_.executor(), relay_.url(), std::nullopt, idleAfter(500ms));
    connect(*silent);
    auto began = std::chrono::steady_clock::now();
    auto waiting = io_.start(silent->receive());
    EXPECT_EQ(errorCase(waiting, 5s), SDKError::Case::disconnected);
    EXPECT_GT(std::chrono::steady_clock::now() - began, 400ms);

    // A frame announced longer than any message fails the link; it ends soon, whether or not the
    // relay answers the close (within half the idle time).
    WebSocketPeer other;
    auto failed =
        RelayMessageChannel::create(io_.executor(), other.url(), std::nullopt, idleAfter(2s));
    auto connecting = io_.start(failed->connect());
    other.accept();
    ready(connecting);
    began = std::chrono::steady_clock::now();
    auto receiving = io_.start(failed->receive());
    other.writeRaw({0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0});  // binary, 4 GiB
    EXPECT_EQ(errorCase(receiving, 5s), SDKError::Case::disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

TEST_F(RelayMessageChannelTest, AnUnreachableRelayFailsTheConnectALostOneTheReceive) {
    RefusingPort refusing;
    const struct {
        const char* what;
        std::string url;
    } unreachable[] = {
        {"refused", "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/r"},
        {"not a relay URL", "http://127.0.0.1:1/r"},
    };
    for (const auto& c : unreachable) {
        auto channel = RelayMessageChannel::create(io_.executor(), c.url, std::nullopt);
        try {
            io_.run(channel->connect());
            ADD_FAILURE() << c.what << ": connected";
        } catch (const SDKError& error) {
            EXPECT_EQ(error.kind(), SDKError::Case::connectionFailed) << c.what;
            EXPECT_EQ(error.httpStatus(), 0) << c.what;
            // The error's own text, without where in Boost it was raised.
            EXPECT_EQ(std::string(error.what()).find(".hpp"), std::string::npos) << error.what();
        }
        // Nothing stays open.
        try {
            io_.run(channel->send(bytes("x")));
            ADD_FAILURE() << c.what << ": sent";
        } catch (const SDKError& error) {
            EXPECT_EQ(error.kind(), SDKError::Case::notConnected) << c.what;
        }
    }

    auto lost = RelayMessageChannel::create(io_.executor(), relay_.url(), std::nullopt);
    connect(*lost);
    auto waiting = io_.start(lost->receive());
    relay_.close();
    EXPECT_EQ(errorCase(waiting), SDKError::Case::disconnected);
}

// Of many parties racing to settle one wait, exactly one is let through, once.
TEST(SDKOneShot, FiresForOneCallerOnly) {
    for (int round = 0; round < 100; ++round) {
        SDKOneShot latch;
        std::atomic<int> fired = 0;
        std::vector<std::thread> parties;
        for (int i = 0; i < 4; ++i) {
            parties.emplace_back([&] {
                if (latch.tryFire()) ++fired;
            });
        }
        for (auto& party : parties) party.join();
        ASSERT_EQ(fired, 1);
        EXPECT_FALSE(latch.tryFire());
    }
}

}  // namespace
}  // namespace harrowlin::sdk
