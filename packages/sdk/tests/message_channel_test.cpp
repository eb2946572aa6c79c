// The TCP message channel against scripted peers on loopback, and the relay token URL.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/message_channel.h"
#include "harrowlin/sdk/sdk_error.h"
#include "io_thread.h"
#include "scripted_peer.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using testing::IoThread;
using testing::ScriptedPeer;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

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

// A listener whose accept queue is full: further connection attempts are left unanswered, as if
// the host never completed the handshake.
class UnansweringListener {
  public:
    UnansweringListener() : peer_(0) {
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(peer_.port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(100ms);
    }
    ~UnansweringListener() {
        for (int fd : fillers_) ::close(fd);
    }
    std::uint16_t port() const { return peer_.port(); }

  private:
    ScriptedPeer peer_;
    std::vector<int> fillers_;
};

// A port on 127.0.0.1 that is bound but not listened on: connections to it are refused.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class TCPMessageChannelTest : public ::testing::Test {
  protected:
    std::shared_ptr<TCPMessageChannel> channel(std::uint16_t port, double timeout = 10) {
        return TCPMessageChannel::create(io_.executor(), "127.0.0.1", port, timeout);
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
        io_, TCPMessageChannel::create(io_.executor(), "no-such-host.invalid", 1, 10)->connect());
    EXPECT_EQ(unknownHost.kind(), SDKError::Case::connectionFailed);
    EXPECT_FALSE(unknownHost.text().empty());

    EXPECT_THROW(TCPMessageChannel::create(io_.executor(), "127.0.0.1", 1, -1), std::invalid_argument);
    EXPECT_THROW(TCPMessageChannel::create(io_.executor(), "127.0.0.1", 1, 1.0 / 0.0), std::invalid_argument);
}

TEST_F(TCPMessageChannelTest, AnUnansweredConnectTimesOutWithTheWholeSeconds) {
    UnansweringListener listener;
    const auto started = std::chrono::steady_clock::now();
    const auto error = sdkErrorOf(io_, channel(listener.port(), 1.9)->connect());
    EXPECT_EQ(error.kind(), SDKError::Case::connectionFailed);
    EXPECT_EQ(error.text(), "connect timed out after 1s");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1800ms);
}

TEST_F(TCPMessageChannelTest, CloseDuringConnectEndsItDisconnected) {
    UnansweringListener listener;
    auto tcp = channel(listener.port());
    auto connecting = io_.start(tcp->connect());
    std::this_thread::sleep_for(200ms);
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
    std::this_thread::sleep_for(50ms);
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

TEST_F(TCPMessageChannelTest, TwoMessagesAndTheEndInOneReadCloseTheChannel) {
    ScriptedPeer peer;
    auto tcp = channel(peer.port());
    io_.run(tcp->connect());
    peer.accept();
    auto waiting = io_.start(tcp->receive());
    std::this_thread::sleep_for(50ms);

    Bytes both = protocol::FrameCodec::encode(bytes("first"));
    const auto second = protocol::FrameCodec::encode(bytes("second"));
    both.insert(both.end(), second.begin(), second.end());
    peer.writeRaw(both);
    peer.closeConnection();

    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), bytes("first"));
    // The second was kept, but the channel closed behind it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sdkErrorOf(io_, tcp->receive()).kind(), SDKError::Case::disconnected);
    EXPECT_EQ(sdkErrorOf(io_, tcp->send(bytes("late"))).kind(), SDKError::Case::notConnected);
}

TEST_F(TCPMessageChannelTest, CloseEndsAWaitingReceive) {
    ScriptedPeer peer;
    auto tcp = channel(peer.port());
    io_.run(tcp->connect());
    peer.accept();
    auto waiting = io_.start(tcp->receive());
    std::this_thread::sleep_for(50ms);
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

TEST_F(TCPMessageChannelTest, AReceiverThatFallsBehindPausesTheReaderWithoutLosingMessages) {
    ScriptedPeer peer;
    auto tcp = channel(peer.port());
    io_.run(tcp->connect());
    peer.accept();
    // Far more than the channel keeps at once, each 1 KiB; the peer's writes stall meanwhile.
    constexpr int kCount = 4000;
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i) {
            Bytes message(1024, static_cast<std::uint8_t>(i));
            message[0] = static_cast<std::uint8_t>(i >> 8);
            peer.writeRaw(protocol::FrameCodec::encode(message));
        }
    });
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < kCount; ++i) {
        const auto message = io_.run(tcp->receive());
        ASSERT_EQ(message.size(), 1024u);
        ASSERT_EQ(message[0], static_cast<std::uint8_t>(i >> 8));
        ASSERT_EQ(message[1], static_cast<std::uint8_t>(i));
    }
    writer.join();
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
        {"wss://relay.example/relay/abc?room=1", "t0k", "wss://relay.example/relay/abc?room=1&token=t0k"},
        {"ws://127.0.0.1:9/r", "a.b-c_~%41", "ws://127.0.0.1:9/r?token=a.b-c_~%41"},
        // A token that would not make a URL is dropped.
        {"ws://127.0.0.1:9/r", "has space", "ws://127.0.0.1:9/r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appendingRelayToken(c.url, c.token), c.expected) << c.url << " + " << c.token.value_or("(none)");
    }
}

}  // namespace
}  // namespace harrowlin::sdk
