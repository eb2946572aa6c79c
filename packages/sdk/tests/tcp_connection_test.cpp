// Concurrent sends through a socket that takes them in small pieces.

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
