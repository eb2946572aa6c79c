#include "harrowlin/net/server_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::net {
namespace {

using namespace std::chrono_literals;

// The lines a set of listeners writes, in order.
class LogLines {
  public:
    ServerListeners::Log sink() {
        return {[this](const std::string& line) { add("info: " + line); },
                [this](const std::string& line) { add("error: " + line); }};
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Listeners over an io_context run by one thread, on ports the test holds (so that no other
// test's connection lands there); what they accept is counted and closed.
class ServerListenersTest : public ::testing::Test {
  protected:
    ~ServerListenersTest() override {
        listeners_.reset();
        work_.reset();
        thread_.join();
    }

    // Listens on the first held port, or the second, on the hosts given.
    std::uint16_t open(bool second = false, std::vector<std::string> hosts = {"127.0.0.1"}) {
        const auto port = static_cast<std::uint16_t>(ports_.port() + (second ? 1 : 0));
        return listeners_->open(
            port, hosts, [this](asio::ip::tcp::socket socket, ServerListeners::ListenerId from) {
                {
                    std::lock_guard lock(peerMutex_);
                    lastPeer_ = server_listener::describePeer(socket);
                }
                lastFrom_ = from;
                ++accepted_;
            });
    }

    std::string lastPeer() const {
        std::lock_guard lock(peerMutex_);
        return lastPeer_;
    }

    testing::HeldPortPair ports_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
    LogLines log_;
    std::unique_ptr<ServerListeners> listeners_ =
        std::make_unique<ServerListeners>(io_.get_executor(), "test server", log_.sink());
    std::atomic<int> accepted_{0};
    std::atomic<ServerListeners::ListenerId> lastFrom_{0};
    mutable std::mutex peerMutex_;
    std::string lastPeer_;
};

// Out of descriptors, accepting fails: one line says so (not one per retry), and the waiting
// connection is taken once descriptors are free again.
TEST_F(ServerListenersTest, FailedAcceptsAreLoggedAndAcceptingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers the vptr check probes memory through a pipe now and then, and reports
    // a fault when it cannot open one.
    GTEST_SKIP() << "runs out of descriptors, which the sanitizers' own checks need";
#endif
    const auto port = open();
    // The client's socket is made first; then the process may open no more descriptors (any
    // number still free below the limit is taken too), and the client connects.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    ::rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ::rlimit low = limit;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    const auto fill = [&] {
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
    };
    fill();
    const sockaddr_in address = testing::loopbackAddress(port);
    const int connected =
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Several accepts fail meanwhile. A descriptor that other code in the process lets go of
    // (the C library drops its system-log socket when a send fails) is taken again at once, long
    // before the listener's next try.
    for (const auto until = std::chrono::steady_clock::now() + 400ms;
         std::chrono::steady_clock::now() < until;) {
        fill();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(accepted_, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const int fd : fillers) ::close(fd);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(testing::waitUntil([&] { return accepted_ == 1; }));
    testing::LoopbackSocket another(port);
    EXPECT_TRUE(testing::waitUntil([&] { return accepted_ == 2; }));
    ::close(client);

    const auto lines = log_.lines();
    EXPECT_THAT(lines,
                ::testing::ElementsAre("info: test server listening on port " +
                                           std::to_string(port) + " hosts=127.0.0.1",
                                       "error: test server: accept failed: Too many open files"));
}

// A closed listener stays closed: its id is never current again, also after a new open.
TEST_F(ServerListenersTest, CloseRefusesConnectionsAndItsListenersStayClosed) {
    const auto first = open();
    EXPECT_EQ(listeners_->port(), first);
    { testing::LoopbackSocket client(first); }
    ASSERT_TRUE(testing::waitUntil([&] { return accepted_ == 1; }));
    const auto firstId = lastFrom_.load();
    EXPECT_TRUE(listeners_->accepting(firstId));

    const auto second = open(true);  // closes the first listener
    EXPECT_FALSE(listeners_->accepting(firstId));
    EXPECT_FALSE(testing::acceptsConnections(first));
    { testing::LoopbackSocket client(second); }
    ASSERT_TRUE(testing::waitUntil([&] { return accepted_ == 2; }));
    EXPECT_NE(lastFrom_.load(), firstId);
    EXPECT_TRUE(listeners_->accepting(lastFrom_));

    listeners_->close();
    EXPECT_FALSE(listeners_->accepting(lastFrom_));
    EXPECT_EQ(listeners_->port(), 0);
    EXPECT_FALSE(testing::acceptsConnections(second));
}

// No host means every interface, IPv4 included; an IPv4 peer of the dual-stack listener is named
// by its IPv4 address, not as one mapped into IPv6.
TEST_F(ServerListenersTest, NoHostListensEverywhereAndNamesIPv4PeersPlainly) {
    const auto port = open(false, {});
    EXPECT_THAT(log_.lines(), ::testing::ElementsAre("info: test server listening on port " +
                                                     std::to_string(port) + " hosts=*"));
    testing::LoopbackSocket client(port);
    ASSERT_TRUE(testing::waitUntil([&] { return accepted_ == 1; }));
    EXPECT_THAT(lastPeer(), ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
}

// A listener that cannot be opened names the server, the call and the address.
TEST_F(ServerListenersTest, FailuresNameTheCallAndTheAddress) {
    testing::LoopbackListener taken(0);
    ASSERT_TRUE(taken.listening());
    const auto ignore = [](asio::ip::tcp::socket, ServerListeners::ListenerId) {};
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"127.0.0.1"}, "test server: bind 127.0.0.1:" + std::to_string(taken.port()) + ": "},
        {{"no-such-address"},
         "test server: parse address no-such-address:" + std::to_string(taken.port()) + ": "},
    };
    for (const auto& [hosts, message] : cases) {
        try {
            listeners_->open(taken.port(), hosts, ignore);
            ADD_FAILURE() << "opened " << hosts.front();
        } catch (const std::system_error& error) {
            EXPECT_THAT(error.what(), ::testing::StartsWith(message));
        }
    }
    EXPECT_EQ(listeners_->port(), 0);
}

}  // namespace
}  // namespace harrowlin::net
