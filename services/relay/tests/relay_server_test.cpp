// The relay service in this process, with bounds short enough to watch them act.

#include "harrowlin/relay/relay_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/testing/process_status.h"
#include "harrowlin/testing/raw_websocket_client.h"
#include "harrowlin/testing/wait_until.h"
#include "raw_relay_link.h"

namespace harrowlin::relay {
namespace {

using namespace std::chrono_literals;
using harrowlin::testing::maskedFrameHeader;
using harrowlin::testing::RawWebSocketClient;
using testing::openRawLink;
using testing::sendUntil;
namespace ws = boost::beast::websocket;

const std::string kRoom = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kControl = "/relay/" + kRoom;

// A relay on a thread of its own for the test's length.
class RunningRelay {
  public:
    explicit RunningRelay(RelayLimits limits) : server_(io_, RelayConfig{.limits = limits}) {
        port_ = server_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RunningRelay() {
        boost::asio::post(io_, [this] {
            server_.stop();
            io_.stop();
        });
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

    // What the relay holds now, asked on its thread.
    RelayUsage usage() {
        std::promise<RelayUsage> asked;
        boost::asio::post(io_, [&] { asked.set_value(server_.usage()); });
        return asked.get_future().get();
    }

  private:
    boost::asio::io_context io_;
    RelayServer server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(RelayServerTest, AClientWaitingForAnAbsentAgentIsToldToComeBack) {
    RelayLimits limits;
    limits.idleTimeout = 300ms;
    RunningRelay relay(limits);

    // Once the wait passes the idle time-out.
    RawWebSocketClient waiting("127.0.0.1", relay.port(), kControl + "?token=t");
    waiting.sendBinary("anyone?");
    const auto end = waiting.receiveEnd(5s);
    EXPECT_EQ(end.error, ws::error::closed) << end.error.message();
    EXPECT_EQ(end.closeReason.code, ws::close_code::try_again_later);
}

TEST(RelayServerTest, AViewerSendingLargeMessagesIsClosed) {
    RunningRelay relay(RelayLimits{});
    RawWebSocketClient viewer("127.0.0.1", relay.port(), kControl + "-media?token=t");
    try {
        viewer.sendBinary(std::string(64 * 1024, 'v'));
    } catch (const boost::system::system_error&) {
        // The relay may close the link before all of it is sent.
    }
    // Ended (with "too big", or reset right after it), rather than read and held.
    EXPECT_FALSE(viewer.receiveEnd(5s).message);
}

std::size_t openSlowClient(boost::asio::ip::tcp::socket& client, std::uint16_t port) {
    return openRawLink(client, port, kControl + "?token=t");
}

// The relay's own thread shares this process: its memory is the process's growth.
long grownKiB(long since) {
    return harrowlin::testing::residentKiB() - since;
}

// A pair in a room of its own that should go on passing messages whatever the others do.
void expectAPairStillServed(std::uint16_t port) {
    const std::string room = "/relay/" + std::string(64, 'e');
    RawWebSocketClient agent("127.0.0.1", port, room + "?agent");
    RawWebSocketClient client("127.0.0.1", port, room + "?token=t");
    client.sendBinary("still served?");
    const auto received = agent.receive(5s);
    EXPECT_EQ(received.message, "still served?");
}

TEST(RelayServerTest, AMessageThatOnlyTricklesInEndsItsLink) {
    RelayLimits limits;
    limits.idleTimeout = 500ms;
    RunningRelay relay(limits);
    RawWebSocketClient agent("127.0.0.1", relay.port(), kControl + "?agent");
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    openSlowClient(client, relay.port());

    // A 60 MiB binary frame (masked with zeros), then a byte now and then: never idle, yet
    // nothing that a message in earnest would send.
    const std::string header = maskedFrameHeader(0x82, 60 * 1024 * 1024);
    boost::asio::write(client, boost::asio::buffer(header + "first bytes"));
    // The agent reads meanwhile, answering the relay's pings.
    std::thread agentReading([&] { agent.receiveEnd(10s); });
    const auto started = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    while (!ec && std::chrono::steady_clock::now() - started < 10s) {
        std::this_thread::sleep_for(100ms);
        boost::asio::write(client, boost::asio::buffer("x", 1), ec);
    }
    EXPECT_TRUE(ec) << "the relay kept waiting for the message";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    agentReading.join();
}

// An agent and a client on a slow link, with a short stall time-out.
class RelayStallTest : public ::testing::Test {
  protected:
    static RelayLimits stallLimits() {
        RelayLimits limits;
        limits.writeStallTimeout = 1s;
        return limits;
    }

    RunningRelay relay_{stallLimits()};
    RawWebSocketClient agent_{"127.0.0.1", relay_.port(), kControl + "?agent"};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket client_{io_};
    std::size_t received_ = openSlowClient(client_, relay_.port());
};

TEST_F(RelayStallTest, ALargeMessageToASlowButReadingClientIsNotTakenForAStall) {
    // Read a little at a time: one message takes several stall time-outs to write, always
    // moving.
    constexpr std::size_t kMessageBytes = 8 * 1024 * 1024;
    agent_.sendBinary(std::string(kMessageBytes, 'm'));
    const std::size_t expected = kMessageBytes + 10;  // and a frame header of 10 bytes
    std::vector<char> chunk(16 * 1024);
    const auto started = std::chrono::steady_clock::now();
    while (received_ < expected) {
        boost::system::error_code ec;
        received_ += client_.read_some(boost::asio::buffer(chunk), ec);
        ASSERT_FALSE(ec) << "after " << received_ << " bytes: " << ec.message();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * stallLimits().writeStallTimeout)
        << "too fast to show anything";
}

TEST_F(RelayStallTest, AClientThatTakesNothingIsDroppedAfterTheStallTimeOut) {
    agent_.sendBinary(std::string(8 * 1024 * 1024, 'm'));
    // The client is dropped, and with it the agent's link.
    EXPECT_FALSE(agent_.receiveEnd(5s).message);
}

TEST(RelayServerTest, TinyPiecesForAPeerThatDoesNotReadCostNoMoreThanTheBound) {
    // Millions of pieces, and the memory they take as the system sees it.
    if (!harrowlin::testing::kResidentMemoryMeaningful)
        GTEST_SKIP() << "too slow under the sanitizers, whose own memory outweighs the relay's";
    RelayLimits limits;
    limits.controlQueueBytes = 256 * 1024;
    RunningRelay relay(limits);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket agent(io);  // never reads
    openRawLink(agent, relay.port(), kControl + "?agent");
    boost::asio::ip::tcp::socket client(io);
    openSlowClient(client, relay.port());
    // One message in pieces of one byte each, more than the system's buffers on the way take:
    // far more pieces than the bound holds bytes.
    std::string pieces = maskedFrameHeader(0x02, 1) + "p";
    pieces.reserve(7 * 2'000'000);
    for (int i = 1; i < 2'000'000; ++i) pieces += maskedFrameHeader(0x00, 1) + "p";
    const long before = harrowlin::testing::residentKiB();

    // Until the relay stops reading the client; what it holds meanwhile stays near the bound.
    ASSERT_TRUE(sendUntil(client.native_handle(), pieces,
                          [&] { return relay.usage().queuedBytes >= limits.controlQueueBytes; }));
    EXPECT_LT(grownKiB(before), 4 * 1024);
    expectAPairStillServed(relay.port());
}

constexpr std::size_t kMiB = 1024 * 1024;

// The start of a record of 6 MiB: its frame's header and `sent` bytes.
std::string partialRecord(std::size_t sent) {
    return maskedFrameHeader(0x82, 6 * kMiB) + std::string(sent, 'r');
}

// Opens an agent's media link in the room and sends what the system takes at once of `bytes`.
void startRecord(boost::asio::ip::tcp::socket& link, std::uint16_t port, char room,
                 const std::string& bytes) {
    openRawLink(link, port, "/relay/" + std::string(64, room) + "-media?agent");
    sendUntil(link.native_handle(), bytes, [] { return true; });
}

TEST(RelayServerTest, UnfinishedRecordsOfAllLinksStayWithinTheBudgetAndStalledOnesEnd) {
    RelayLimits limits;
    limits.unfinishedRecordBytes = 4 * kMiB;
    limits.idleTimeout = 500ms;
    RunningRelay relay(limits);
    const std::string partial = partialRecord(3 * kMiB);
    const long before = harrowlin::testing::residentKiB();
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> links;
    for (char room : {'a', 'b', 'c', 'd'}) {
        links.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        startRecord(*links.back(), relay.port(), room, partial);
    }
    // More sent than the budget; the relay takes what fits and leaves the rest unread.
    ASSERT_TRUE(harrowlin::testing::waitUntil(
        [&] { return relay.usage().unfinishedRecordBytes > 2 * kMiB; }));
    EXPECT_LE(relay.usage().unfinishedRecordBytes, 4 * kMiB);
    if (harrowlin::testing::kResidentMemoryMeaningful) EXPECT_LT(grownKiB(before), 8 * 1024);

    // None of them makes progress: each is ended, and what they held is given back.
    EXPECT_TRUE(
        harrowlin::testing::waitUntil([&] { return relay.usage().unfinishedRecordBytes == 0; }));
    for (auto& link : links) {
        std::array<char, 4096> sink;
        boost::system::error_code ec;
        while (!ec) link->read_some(boost::asio::buffer(sink), ec);
    }
    expectAPairStillServed(relay.port());
}

TEST(RelayServerTest, AReplacedMediaLinkGivesBackItsRecordAtOnce) {
    RelayLimits limits;
    // The closing handshake of the replaced link would hold its record this long.
    limits.handshakeTimeout = 60s;
    RunningRelay relay(limits);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket old(io);  // never answers the closing handshake
    startRecord(old, relay.port(), 'a', partialRecord(2 * kMiB));
    ASSERT_TRUE(
        harrowlin::testing::waitUntil([&] { return relay.usage().unfinishedRecordBytes >= kMiB; }));

    const std::string media = "/relay/" + std::string(64, 'a') + "-media";
    RawWebSocketClient replacing("127.0.0.1", relay.port(), media + "?agent");
    EXPECT_TRUE(
        harrowlin::testing::waitUntil([&] { return relay.usage().unfinishedRecordBytes == 0; }));

    // The new link's records pass whole.
    RawWebSocketClient viewer("127.0.0.1", relay.port(), media + "?token=t");
    ASSERT_TRUE(harrowlin::testing::waitUntil([&] { return relay.usage().connections == 3; }));
    protocol::MediaFrame frame;
    frame.meta.isKeyframe = true;
    frame.payload.assign(3 * kMiB, 'k');
    frame.meta.byteCount = static_cast<std::int64_t>(frame.payload.size());
    const auto record = protocol::MediaFrameCodec::encode(frame);
    replacing.sendBinary(std::string(record.begin(), record.end()));
    const auto received = viewer.receive(10s);
    ASSERT_TRUE(received.message) << received.error.message();
    EXPECT_EQ(received.message->size(), record.size());
}

TEST(RelayServerTest, ConnectionsBeyondTheBoundsAreClosedAtOnce) {
    RelayLimits limits;
    limits.maxConnections = 4;
    limits.maxConnectionsPerAddress = 2;
    RunningRelay relay(limits);
    boost::asio::io_context io;
    const auto open = [&](const std::string& from) {
        auto link = std::make_unique<boost::asio::ip::tcp::socket>(io);
        try {
            openRawLink(*link, relay.port(), kControl + "-media?token=t", from);
        } catch (const std::exception&) {
            return std::unique_ptr<boost::asio::ip::tcp::socket>();
        }
        return link;
    };
    auto first = open("127.0.0.1");
    auto second = open("127.0.0.1");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(open("127.0.0.1")) << "a third from one address";
    auto third = open("127.0.0.2");
    auto fourth = open("127.0.0.3");
    ASSERT_TRUE(third && fourth);
    EXPECT_FALSE(open("127.0.0.4")) << "a fifth in all";
    EXPECT_EQ(relay.usage().connections, 4u);

    // A connection that ends makes room for the next.
    first.reset();
    ASSERT_TRUE(harrowlin::testing::waitUntil([&] { return relay.usage().connections == 3; }));
    EXPECT_TRUE(open("127.0.0.1"));
}

}  // namespace
}  // namespace harrowlin::relay
