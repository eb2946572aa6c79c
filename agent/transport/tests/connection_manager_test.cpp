/*
 * Tests that ConnectionManager binds its control and media listeners only on the address the fake
 * tailscale tools report, falls back to loopback when none answers or when the mode is headscale
 * or relay, and closes both listeners on stop(). Each test builds a manager through makeManager on
 * an io_context run by two threads. It then probes the ports with plain blocking connects and
 * checks the log lines captured from standard output. Port pairs that must later be found closed,
 * or at a known number, are taken from HeldPortPair so that no other test's server can turn up on
 * them.
 */
#include "harrowlin/transport/connection_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <system_error>
#include <thread>

#include "console_capture.h"
#include "fake_tailscale_tools.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/session/media_ticket_store.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/transport/media_server.h"

namespace harrowlin::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fallback line for tailscale mode when no tailnet address is found; headscale and relay print
// it too, which is why a test below counts it twice.
constexpr std::string_view kLoopbackLine =
    "connection: tailnet address not found \u2014 binding loopback only (remote access unavailable "
    "until "
    "tailscale is up)\n";

// A blocking IPv4 connect, closed at once: true only when something accepts at host:port.
bool canConnect(const char* host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Each search resumes one character past the last match, so matches may overlap: "aa" in "aaa"
// counts 2.
std::size_t occurrences(const std::string& text, std::string_view line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

// A manager over a dispatcher without services, its io_context run by two threads, fake
// tailscale tools in a temporary folder, and the console log captured.
class ConnectionManagerTest : public ::testing::Test {
  protected:
    // The work guard keeps io_.run() from returning while nothing is queued, so both threads live
    // until TearDown drops it.
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    // The manager is stopped and destroyed before the media server and dispatcher it was given.
    // The work guard goes last, so run() can return once the handlers still queued are done, and
    // only then are the threads joined.
    void TearDown() override {
        if (manager_) manager_->stop();
        manager_.reset();
        mediaServer_.reset();
        dispatcher_.reset();
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    std::string tool(const std::string& body) { return tools_.tool(body); }

    ConnectionManager& makeManager(ConnectionMode mode, std::vector<std::string> toolPaths,
                                   bool withMedia = true) {
        dispatcher_ =
            std::make_shared<Dispatcher>(io_.get_executor(), Dispatcher::Services{}, nullptr);
        // Without media, mediaServer_ stays null and the manager also gets no ticket store.
        if (withMedia)
            mediaServer_ = std::make_shared<MediaServer>(io_.get_executor(), tickets_, 5s);
        manager_ = std::make_unique<ConnectionManager>(
            io_.get_executor(), dispatcher_, mediaServer_, std::nullopt,
            withMedia ? tickets_ : nullptr, mode, std::move(toolPaths));
        return *manager_;
    }

    std::string takeLog() { return console_.take(); }

    testing::ConsoleCapture console_;
    asio::io_context io_;
    // Held in an optional so that TearDown can release it with reset().
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    testing::FakeTailscaleTools tools_;
    std::shared_ptr<MediaTicketStore> tickets_ = std::make_shared<MediaTicketStore>(30s);
    std::shared_ptr<Dispatcher> dispatcher_;
    std::shared_ptr<MediaServer> mediaServer_;
    std::unique_ptr<ConnectionManager> manager_;
};

TEST_F(ConnectionManagerTest, TailnetAddressIsTheOnlyOneBoundAndIsAdvertised) {
    // 127.0.0.2 stands for the tailnet address: local, but not the loopback address itself.
    auto& manager = makeManager(ConnectionMode::tailscale, {tool("echo 127.0.0.2")});
    // The ports are held on 127.0.0.1, so that no other test's server can be found there.
    const testing::HeldPortPair held;
    // The media port is always the control port plus one, the second of the held pair.
    const std::uint16_t control = held.port(), media = control + 1;
    const auto info = blockingWait(manager.start(control, media));
    EXPECT_EQ(info.mode, ConnectionMode::tailscale);
    EXPECT_EQ(info.advertiseAddress, "127.0.0.2");
    EXPECT_EQ(info.port, control);
    EXPECT_EQ(info.mediaPort, media);
    for (auto port : {control, media}) {
        EXPECT_TRUE(canConnect("127.0.0.2", port));
        EXPECT_FALSE(canConnect("127.0.0.1", port)) << "only the tailnet address is bound";
    }
    const auto log = takeLog();
    EXPECT_EQ(occurrences(log, "connection: binding tailnet only, advertising 127.0.0.2\n"), 1u)
        << log;
    EXPECT_EQ(occurrences(log, "control server listening on port " + std::to_string(control) +
                                   " hosts=127.0.0.2"),
              1u);
    EXPECT_EQ(occurrences(log, "media server listening on port " + std::to_string(media) +
                                   " hosts=127.0.0.2"),
              1u);
    EXPECT_EQ(occurrences(log, "tailnet address not found"), 0u);
    manager.stop();  // while the ports are still held
}

TEST_F(ConnectionManagerTest, LoopbackWhenNoToolAnswers) {
    const std::vector<std::string> paths{tools_ / "missing", tool("exit 1"),
                                         tool("printf 'fd7a:115c::7\\n127.0.0.2\\n'")};
    auto& manager = makeManager(ConnectionMode::tailscale, paths);
    // Ports of 0 let the system choose; info reports the ports actually bound.
    const auto info = blockingWait(manager.start(0, 0));
    EXPECT_EQ(info,
              (ConnectionInfo{ConnectionMode::tailscale, "127.0.0.1", info.port, info.mediaPort}));
    EXPECT_TRUE(canConnect("127.0.0.1", info.port));
    EXPECT_TRUE(canConnect("127.0.0.1", *info.mediaPort));
    EXPECT_FALSE(canConnect("127.0.0.2", info.port)) << "never every interface";
    const auto log = takeLog();
    EXPECT_EQ(occurrences(log, kLoopbackLine), 1u) << log;
    EXPECT_EQ(occurrences(log, "not yet implemented"), 0u);
}

TEST_F(ConnectionManagerTest, HeadscaleAndRelayBindLoopbackWithoutRunningTheTool) {
    for (auto mode : {ConnectionMode::headscale, ConnectionMode::relay}) {
        // The tool creates this file if it ever runs, so its absence after start() shows that
        // these modes never call the tool.
        const std::string marker = tools_ / "ran";
        // makeManager replaces manager_ on each pass, which is why each pass ends with stop().
        auto& manager = makeManager(mode, {tool("touch '" + marker + "'; echo 127.0.0.2")});
        const auto info = blockingWait(manager.start(0, 0));
        EXPECT_EQ(info.mode, mode);
        EXPECT_EQ(info.advertiseAddress, "127.0.0.1");
        EXPECT_TRUE(canConnect("127.0.0.1", info.port));
        EXPECT_FALSE(fs::exists(marker));
        manager.stop();
    }
    const auto log = takeLog();
    EXPECT_EQ(
        occurrences(
            log, "connection: headscale mode not yet implemented \u2014 binding loopback only\n"),
        1u)
        << log;
    EXPECT_EQ(occurrences(
                  log, "connection: relay mode not yet implemented \u2014 binding loopback only\n"),
              1u);
    // Both modes print the shared fallback line as well, once each: 2 in all.
    EXPECT_EQ(occurrences(log, kLoopbackLine), 2u);
}

TEST_F(ConnectionManagerTest, WithoutAMediaServerTheMediaPortIsAbsent) {
    auto& manager = makeManager(ConnectionMode::tailscale, {}, false);
    const auto info = blockingWait(manager.start(0, 0));
    EXPECT_NE(info.port, 0u);
    // With no media server, no media port is reported, even though ports of 0 were asked for.
    EXPECT_EQ(info.mediaPort, std::nullopt);
}

// The ports that must be found closed are held, so that no other test's server takes them.
TEST_F(ConnectionManagerTest, StopClosesBothListeners) {
    auto& manager = makeManager(ConnectionMode::tailscale, {});
    const testing::HeldPortPair held;
    const auto info = blockingWait(manager.start(held.port(), held.port() + 1));
    manager.stop();
    EXPECT_FALSE(canConnect("127.0.0.1", info.port));
    EXPECT_FALSE(canConnect("127.0.0.1", *info.mediaPort));
    // After stop() the media server reports no bound port.
    EXPECT_EQ(mediaServer_->boundPort(), 0u);
}

TEST_F(ConnectionManagerTest, MediaServerFailureLeavesTheControlServerListening) {
    auto& manager = makeManager(ConnectionMode::tailscale, {});
    // The first manager binds system-chosen ports, and its media port is then offered to the
    // second.
    const auto first = blockingWait(manager.start(0, 0));
    // A second manager whose media port is taken by the first.
    auto otherMedia = std::make_shared<MediaServer>(io_.get_executor(), tickets_, 5s);
    ConnectionManager other(io_.get_executor(), dispatcher_, otherMedia, std::nullopt, tickets_,
                            ConnectionMode::tailscale, {});
    const testing::HeldPortPair held;
    // The media bind fails on the port the first manager holds, and start() throws. The other
    // manager's control server, already bound to the held port, keeps listening.
    EXPECT_THROW(blockingWait(other.start(held.port(), *first.mediaPort)), std::system_error);
    EXPECT_TRUE(canConnect("127.0.0.1", first.port));

    // The other control server's port is in its listening line, the last one logged.
    const auto log = takeLog();
    const std::string_view prefix = "control server listening on port ";
    const auto at = log.rfind(prefix);
    ASSERT_NE(at, std::string::npos) << log;
    // stoi reads the leading digits and stops at the space before "hosts=".
    const auto otherPort = static_cast<std::uint16_t>(std::stoi(log.substr(at + prefix.size())));
    ASSERT_EQ(otherPort, held.port());
    EXPECT_TRUE(canConnect("127.0.0.1", otherPort)) << "still listening until stop()";
    other.stop();
    // Only stop() closes the control listener that the failed start left open.
    EXPECT_FALSE(canConnect("127.0.0.1", otherPort));
}

// Raw values are case-sensitive: "Relay" and the empty string map to no mode.
TEST(ConnectionModeTest, RawValues) {
    EXPECT_EQ(protocol::rawValue(ConnectionMode::tailscale), "tailscale");
    EXPECT_EQ(protocol::rawValue(ConnectionMode::headscale), "headscale");
    EXPECT_EQ(protocol::rawValue(ConnectionMode::relay), "relay");
    EXPECT_EQ(protocol::fromRawValue<ConnectionMode>("relay"), ConnectionMode::relay);
    EXPECT_EQ(protocol::fromRawValue<ConnectionMode>("Relay"), std::nullopt);
    EXPECT_EQ(protocol::fromRawValue<ConnectionMode>(""), std::nullopt);
}

}  // namespace
}  // namespace harrowlin::agent
