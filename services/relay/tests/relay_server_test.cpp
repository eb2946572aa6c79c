// The relay service in this process, with bounds short enough to watch them act.

#include "harrowlin/relay/relay_server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/testing/raw_websocket_client.h"

namespace harrowlin::relay {
namespace {

using namespace std::chrono_literals;
using harrowlin::testing::RawWebSocketClient;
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

// A client link opened by hand on a plain socket with a small receive buffer, so that the test
// decides how fast it reads. Returns the bytes that came after the upgrade's answer.
std::size_t openSlowClient(boost::asio::ip::tcp::socket& client, std::uint16_t port) {
    namespace asio = boost::asio;
    client.open(asio::ip::tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(client, asio::buffer("GET " + kControl +
                                     "?token=t HTTP/1.1\r\nHost: relay\r\n"
                                     "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"));
    asio::streambuf response;
    const std::size_t headerBytes = asio::read_until(client, response, "\r\n\r\n");
    const std::string text(asio::buffers_begin(response.data()),
                           asio::buffers_end(response.data()));
    if (text.find(" 101 ") == std::string::npos) throw std::runtime_error("not upgraded: " + text);
    return response.size() - headerBytes;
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
    const std::uint64_t announced = 60 * 1024 * 1024;
    std::string header = {'\x82', '\xff'};
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(announced >> shift);
    header += std::string(4, '\0');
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

}  // namespace
}  // namespace harrowlin::relay
