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

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;

// Listeners over an io_context run by one thread; what they accept is counted and closed.
class TcpListenersTest : public ::testing::Test {
  protected:
    ~TcpListenersTest() override {
        listeners_.reset();
        work_.reset();
        thread_.join();
    }

    std::uint16_t open() {
        return listeners_->open(0, {"127.0.0.1"},
                                [this](asio::ip::tcp::socket, TcpListeners::ListenerId from) {
                                    lastFrom_ = from;
                                    ++accepted_;
                                });
    }

    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
    std::unique_ptr<TcpListeners> listeners_ =
        std::make_unique<TcpListeners>(io_.get_executor(), "test server", AgentLog("transport"));
    std::atomic<int> accepted_{0};
    std::atomic<TcpListeners::ListenerId> lastFrom_{0};
};

// Out of descriptors, accepting fails: one line says so (not one per retry), and the waiting
// connection is taken once descriptors are free again.
TEST_F(TcpListenersTest, FailedAcceptsAreLoggedAndAcceptingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizers the vptr check probes memory through a pipe now and then, and reports
    // a fault when it cannot open one.
    GTEST_SKIP() << "runs out of descriptors, which the sanitizers' own checks need";
#endif
    ::testing::internal::CaptureStderr();  // error lines go there
    const auto port = open();
    ::rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The lowest free descriptor becomes the last one the process may open, and the client's
    // socket takes it.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    ::rlimit low = limit;
    low.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::unique_ptr<testing::LoopbackSocket> waiting;
    try {
        waiting = std::make_unique<testing::LoopbackSocket>(port);
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &limit);
        throw;
    }
    std::this_thread::sleep_for(400ms);  // several accepts fail meanwhile
    EXPECT_EQ(accepted_, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(eventually([&] { return accepted_ == 1; }));
    testing::LoopbackSocket another(port);
    EXPECT_TRUE(eventually([&] { return accepted_ == 2; }));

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
TEST_F(TcpListenersTest, CloseRefusesConnectionsAndItsListenersStayClosed) {
    const auto first = open();
    EXPECT_EQ(listeners_->port(), first);
    { testing::LoopbackSocket client(first); }
    ASSERT_TRUE(eventually([&] { return accepted_ == 1; }));
    const auto firstId = lastFrom_.load();
    EXPECT_TRUE(listeners_->accepting(firstId));

    const auto second = open();  // closes the first listener
    EXPECT_FALSE(listeners_->accepting(firstId));
    EXPECT_FALSE(testing::acceptsConnections(first));
    { testing::LoopbackSocket client(second); }
    ASSERT_TRUE(eventually([&] { return accepted_ == 2; }));
    EXPECT_NE(lastFrom_.load(), firstId);
    EXPECT_TRUE(listeners_->accepting(lastFrom_));

    listeners_->close();
    EXPECT_FALSE(listeners_->accepting(lastFrom_));
    EXPECT_EQ(listeners_->port(), 0);
    EXPECT_FALSE(testing::acceptsConnections(second));
}

}  // namespace
}  // namespace harrowlin::agent
