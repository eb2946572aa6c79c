// URL delivery between launches: the lock, the socket and the message limits.

#include "harrowlin/app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app_test_support.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;
using harrowlin::testing::ScopedEnvironmentVariable;

// Each test gets its own empty directory as XDG_RUNTIME_DIR; directory_ is declared first, so it
// exists before the variable points at it and is removed only after the variable is restored.
class SingleInstanceTest : public ::testing::Test {
  protected:
    harrowlin::testing::TemporaryDirectory directory_;
    ScopedEnvironmentVariable runtime_{"XDG_RUNTIME_DIR", directory_.path()};
};

TEST_F(SingleInstanceTest, URLsReachTheListeningInstanceInOrder) {
    EXPECT_EQ(SingleInstance::socketPath(), directory_ / "harrowlin-agent-app.socket");
    SingleInstance instance;
    ASSERT_TRUE(instance.listen());
    std::vector<std::vector<std::string>> received;
    QObject::connect(&instance, &SingleInstance::urlsReceived,
                     [&](const std::vector<std::string>& urls) { received.push_back(urls); });
    // The sender blocks, so it runs beside the event loop.
    auto sent = std::async(std::launch::async, [] {
        // The middle URL holds a newline; the result expected below has only the other two, in the
        // order sent, as one delivery.
        return SingleInstance::sendToRunning(
            {"harrowlin://start", "bad\nline", "harrowlin://stop"});
    });
    // wait_for(0) only checks the future, so the test never blocks in get() before the sender is
    // done.
    ASSERT_TRUE(waitUntil(
        [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(sent.get());
    ASSERT_TRUE(waitUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received,
              (std::vector<std::vector<std::string>>{{"harrowlin://start", "harrowlin://stop"}}));
}

TEST_F(SingleInstanceTest, NobodyListeningIsAFailureAfterTheTimeOut) {
    // No instance listens in this test's directory, so the send fails once the 100 passed as its
    // time-out runs out.
    EXPECT_FALSE(SingleInstance::sendToRunning({"harrowlin://start"}, 100));
}

TEST_F(SingleInstanceTest, AnOversizedOrUnfinishedMessageIsDropped) {
    SingleInstance instance;
    ASSERT_TRUE(instance.listen());
    int received = 0;
    QObject::connect(&instance, &SingleInstance::urlsReceived, [&](const auto&) { ++received; });

    // Connects a bare Unix stream socket to the instance's path, so the test decides every byte
    // sent; the memcpy copies the path's terminating NUL too.
    auto connectRaw = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = SingleInstance::socketPath();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // More than the limit without an end: the connection is closed, nothing delivered.
    const int big = connectRaw();
    const std::string line(SingleInstance::kMaxMessageBytes + 10, 'x');
    // The write runs on its own thread because it can block once the instance stops reading.
    std::thread writer([&] { (void)!::write(big, line.data(), line.size()); });
    char byte;
    ASSERT_TRUE(waitUntil([&] {
        // recv returns 0 only once the peer has closed; while the connection is open it returns -1
        // at once under MSG_DONTWAIT.
        return ::recv(big, &byte, 1, MSG_DONTWAIT) == 0;  // closed by the instance
    }));
    ::shutdown(big, SHUT_RDWR);
    // The shutdown above ends any write still blocked, so the join can return.
    writer.join();
    ::close(big);
    settle();
    EXPECT_EQ(received, 0);

    // Silent senders, as many as are served at once: one more is closed at once; the silent ones
    // are closed after the read time-out, and a proper message works again.
    std::vector<int> silent;
    // Connections that never send, kMaxConnections of them, take up every connection the instance
    // serves at once.
    for (int i = 0; i < SingleInstance::kMaxConnections; ++i) silent.push_back(connectRaw());
    settle();
    const int extra = connectRaw();
    ASSERT_TRUE(waitUntil([&] { return ::recv(extra, &byte, 1, MSG_DONTWAIT) == 0; },
                          std::chrono::seconds(2)));
    ::close(extra);
    for (const int fd : silent) {
        ASSERT_TRUE(waitUntil([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; },
                              std::chrono::milliseconds(SingleInstance::kReadTimeoutMs + 5000)));
        ::close(fd);
    }
    settle();
    EXPECT_EQ(received, 0);
    // With the silent connections closed, a normal send is delivered once and returns true.
    auto sent = std::async(std::launch::async,
                           [] { return SingleInstance::sendToRunning({"harrowlin://quit"}); });
    ASSERT_TRUE(waitUntil([&] { return received == 1; }));
    EXPECT_TRUE(sent.get());
}

}  // namespace
}  // namespace harrowlin::app
