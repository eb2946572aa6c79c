// The relay service in this process, with bounds short enough to watch them act.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <thread>

#include "harrowlin/relay/relay_server.h"
#include "raw_websocket_client.h"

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

TEST(RelayServerTest, AClientWaitingForAnAbsentAgentDoesNotHoldTheRoomForever) {
    RelayLimits limits;
    limits.idleTimeout = 300ms;
    RunningRelay relay(limits);

    // A client that spoke before any agent came, then went away without a word: its link is
    // not being read while its message waits, yet the room must not stay taken.
    std::optional<RawWebSocketClient> gone(std::in_place, "127.0.0.1", relay.port(), kControl + "?token=t");
    gone->sendBinary("hello?");
    std::this_thread::sleep_for(100ms);
    gone.reset();

    // A client still there is told to come back once the wait passes the idle time-out.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (RawWebSocketClient::refusal("127.0.0.1", relay.port(), kControl + "?token=t") == 409u) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the departed client still holds the room";
        std::this_thread::sleep_for(100ms);
    }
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

}  // namespace
}  // namespace harrowlin::relay
