#include "tcp_listening.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;

// Listeners over an io_context run by one thread, on ports the test holds (so that no other
// test's connection lands there); what they accept is counted and closed.
class TCPListenersTest : public ::testing::Test {
  protected:
    ~TCPListenersTest() override {
        listeners_.reset();
        work_.reset();
        thread_.join();
    }

    // Listens on the first held port, or the second.
    std::uint16_t open(bool second = false) {
        const auto port = static_cast<std::uint16_t>(ports_.port() + (second ? 1 : 0));
        return listeners_->open(port, {"127.0.0.1"},
                                [this](asio::ip::tcp::socket, TCPListeners::ListenerId from) {
                                    lastFrom_ = from;
                                    ++accepted_;
                                });
    }

    testing::HeldPortPair ports_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
    std::unique_ptr<TCPListeners> listeners_ =
        std::make_unique<TCPListeners>(io_.get_executor(), "test server", AgentLog("transport"));
    std::atomic<int> accepted_{0};
    std::atomic<TCPListeners::ListenerId> lastFrom_{0};
};

// Out of descriptors, accepting fails: one line says so (not one per retry), and the waiting
// connection is taken once descriptors are free again.
TEST_F(TCPListenersTest, FailedAcceptsAreLoggedAndAcceptingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers the vptr check probes memory through a pipe now and then, and reports
    // a fault when it cannot open one.
    GTEST_SKIP() << "runs out of descriptors, which the sanitizers' own checks need";
#endif
    ::testing::internal::CaptureStderr();  // error lines go there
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

    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log,
                ::testing::HasSubstr("transport: test server: accept failed: Too many open files"));
    std::size_t lines = 0;
    for (auto at = log.find("accept failed"); at != std::string::npos;
         at = log.find("accept failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// A closed listener stays closed: its id is never current again, also after a new open.
TEST_F(TCPListenersTest, CloseRefusesConnectionsAndItsListenersStayClosed) {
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

}  // namespace
}  // namespace harrowlin::agent
