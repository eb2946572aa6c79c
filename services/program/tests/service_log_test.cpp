#include "harrowlin/program/service_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::program {
namespace {

using namespace std::chrono_literals;
using agent::UniqueFd;

struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        reader.reset(ends[0]);
        writer.reset(ends[1]);
    }
    // What has arrived, waiting up to the timeout for the first bytes.
    std::string drain(std::chrono::milliseconds timeout = 5s) {
        std::string text;
        pollfd ready{reader.get(), POLLIN, 0};
        int wait = static_cast<int>(timeout.count());
        while (::poll(&ready, 1, wait) > 0) {
            char buffer[65536];
            const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            wait = 200;
        }
        return text;
    }
    UniqueFd reader;
    UniqueFd writer;
};

// The log's whole point: a caller is never held up by where the lines go. `log` is called on a
// thread of its own; false when it has not returned in time.
template <class Log>
bool returnsPromptly(Log log) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread calling([log, done] {
        log();
        *done = true;
    });
    const bool returned = testing::waitUntil([&] { return done->load(); }, 20s);
    if (returned) {
        calling.join();
    } else {
        calling.detach();  // it stays stuck; the test has failed
    }
    return returned;
}

TEST(ServiceLogTest, LinesCarryTheTimeAndTheService) {
    Pipe pipe;
    {
        ServiceLog log(pipe.writer.get(), "account");
        log.line("signed in");
        log.plain("harrowlin-account stopped\n");
    }  // what waits is written before the log goes
    const std::string text = pipe.drain();
    EXPECT_TRUE(std::regex_match(
        text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} account: signed in\nharrowlin-account "
                         "stopped\n")))
        << text;
}

TEST(ServiceLogTest, LinesPeersCauseAreRateLimitedAndTheRestCounted) {
    Pipe pipe;
    {
        ServiceLog log(pipe.writer.get(), "relay", 3);
        const auto start = ServiceLog::Clock::now();
        for (int i = 0; i < 5; ++i) log.peerLine("joined " + std::to_string(i), start);
        log.peerLine("joined later", start + 1s);
        log.peerLine("joined after that", start + 1s);
    }
    const std::string text = pipe.drain();
    for (const char* line : {"relay: joined 0\n", "relay: joined 1\n", "relay: joined 2\n",
                             "relay: joined later (2 lines like it held back before)\n",
                             "relay: joined after that\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    EXPECT_EQ(text.find("joined 3"), std::string::npos) << text;
}

// A pipe nobody reads fills up; the log then drops lines instead of waiting for room, and still
// ends at once when it goes.
TEST(ServiceLogTest, AFullOutputHoldsNobodyUp) {
    Pipe pipe;
    const std::string longLine(1000, 'x');
    EXPECT_TRUE(returnsPromptly([&] {
        ServiceLog log(pipe.writer.get(), "account");
        for (int i = 0; i < 2000; ++i) log.line(longLine);  // 2 MB against a 64 KiB pipe
    }));
    const std::string text = pipe.drain();
    EXPECT_GT(text.size(), 0u);
    EXPECT_LT(text.size(), 2000u * longLine.size());
    // What did arrive is whole lines.
    EXPECT_EQ(text.back(), '\n');
}

// Nobody reads any more: every line is dropped, and the process is neither stopped nor killed.
TEST(ServiceLogTest, AClosedOutputHoldsNobodyUp) {
    // As the service programs do; without it the first write would end the test.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    pipe.reader.reset();
    EXPECT_TRUE(returnsPromptly([&] {
        ServiceLog log(pipe.writer.get(), "account");
        for (int i = 0; i < 2000; ++i) log.line("nobody reads this");
        log.plain("harrowlin-account stopped\n");
    }));
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace harrowlin::program
