// The byte counting of outgoing messages, and concurrent sends through a socket that takes them
// in small pieces.

#include "tcp_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/message_channel.h"
#include "io_thread.h"
#include "scripted_peer.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;

// What the remaining pieces of message hold, joined.
Bytes joined(const detail::FramedMessage& message) {
    Bytes all;
    for (const auto& piece : message.remaining()) {
        const auto* first = static_cast<const std::uint8_t*>(piece.data());
        all.insert(all.end(), first, first + piece.size());
    }
    return all;
}

TEST(FramedMessage, PartialWritesLeaveExactlyTheRestOfTheFrame) {
    struct Case {
        std::size_t payloadSize;
        std::vector<std::size_t> writes;  // bytes the socket takes each time
    };
    const std::vector<Case> cases = {
        {0, {4}},           {0, {1, 1, 1, 1}},           {1, {5}},           {1, {3, 2}},
        {1, {4, 1}},        {10, {2, 2, 2, 2, 2, 2, 2}}, {10, {4, 10}},      {10, {5, 9}},
        {300, {1, 299, 4}}, {300, {3, 1, 150, 150}},     {300, {0, 0, 304}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.payloadSize << " bytes");
        Bytes payload(c.payloadSize);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i + 1);
        const Bytes frame = protocol::FrameCodec::encode(payload);
        detail::FramedMessage message(payload);
        EXPECT_EQ(message.size(), frame.size());
        EXPECT_EQ(joined(message), frame);
        std::size_t sent = 0;
        for (const std::size_t n : c.writes) {
            message.advance(n);
            sent += n;
            EXPECT_EQ(message.sent(), sent);
            EXPECT_EQ(joined(message),
                      Bytes(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end()));
            EXPECT_LE(message.remaining().size(), 2u);
        }
        EXPECT_TRUE(message.done());
        EXPECT_TRUE(message.remaining().empty());
    }
}

TEST(TCPMessageChannelWrites, ConcurrentLargeSendsArriveWholeThroughASlowReader) {
    testing::IoThread io;
    testing::ScriptedPeer peer;
    auto channel = TCPMessageChannel::create(io.executor(), "127.0.0.1", peer.port(), 10s);
    io.run(channel->connect());
    peer.accept();

    // Eight senders at once, each with messages far larger than the socket takes in one write, so
    // that writes end part-way and the rest queue behind the writer.
    constexpr int kSenders = 8;
    constexpr int kMessages = 6;
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
        auto send = [](std::shared_ptr<TCPMessageChannel> channel, int s) -> asio::awaitable<void> {
            for (int m = 0; m < kMessages; ++m) {
                Bytes message(300000 + static_cast<std::size_t>(s * 1000 + m),
                              static_cast<std::uint8_t>(s));
                message[0] = static_cast<std::uint8_t>(m);
                co_await channel->send(std::move(message));
            }
        };
        senders.push_back(io.start(send(channel, s)));
    }
    std::vector<int> next(kSenders, 0);
    for (int received = 0; received < kSenders * kMessages; ++received) {
        std::this_thread::sleep_for(1ms);  // a slow reader: the socket's buffer fills
        const auto message = peer.readFrame();
        ASSERT_TRUE(message);
        const int s = message->back();
        ASSERT_LT(s, kSenders);
        ASSERT_EQ((*message)[0], next[s]) << "sender " << s << " out of order";
        ASSERT_EQ(message->size(), 300000u + static_cast<std::size_t>(s * 1000 + next[s]));
        ASSERT_TRUE(std::all_of(message->begin() + 1, message->end(),
                                [&](std::uint8_t b) { return b == s; }));
        ++next[s];
    }
    for (auto& sender : senders) ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace harrowlin::sdk
