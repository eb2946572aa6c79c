#include "harrowlin/terminal/terminal_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::Payload;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The sink of a table: records every body, for a test thread to wait on.
class RecordingSink {
  public:
    TerminalSessions::Sink sink() {
        return [this](Payload payload) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(payload));
        };
    }

    // Everything one session printed so far.
    std::string output(const std::string& id) const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& payload : received_) {
            if (auto* output = payload.getIf<protocol::TerminalOutput>();
                output && output->sessionId == id) {
                text.append(output->data.begin(), output->data.end());
            }
        }
        return text;
    }

    bool waitForOutput(const std::string& id, std::string_view text,
                       std::chrono::milliseconds timeout = 10s) {
        return testing::waitUntil([&] { return output(id).find(text) != std::string::npos; },
                                  timeout);
    }

    // The session's exit status, once it has been pushed within the time-out.
    std::optional<std::int32_t> waitForExit(const std::string& id,
                                            std::chrono::milliseconds timeout = 10s) {
        std::optional<std::int32_t> status;
        testing::waitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                for (const auto& payload : received_) {
                    if (auto* exit = payload.getIf<protocol::TerminalExit>();
                        exit && exit->sessionId == id) {
                        status = exit->exitCode;
                    }
                }
                return status.has_value();
            },
            timeout);
        return status;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Payload> received_;
};

// The shell's process id, as it prints it (computed, so that the echo of the typed line does
// not match).
pid_t shellPid(TerminalSessions& sessions, RecordingSink& sink, const std::string& id) {
    sessions.input(id, bytes("echo pid-$$-$((1+1))x\n"));
    if (!sink.waitForOutput(id, "-2x\r")) return -1;
    const auto output = sink.output(id);
    const auto end = output.find("-2x\r");
    const auto start = output.rfind("pid-", end);
    return static_cast<pid_t>(std::stol(output.substr(start + 4, end - start - 4)));
}

// Interactive shells, each with a HOME of the test's own.
class TerminalSessionsTest : public ::testing::Test {
  protected:
    testing::TemporaryHome home_;
    RecordingSink sink_;
    TerminalSessions sessions_{sink_.sink()};
};

// Input, window sizes and output go to and come from the right session; an exit is pushed with
// its status and the session leaves the table.
TEST_F(TerminalSessionsTest, EachSessionHasItsInputOutputSizeAndExit) {
    const auto first = sessions_.open("/bin/sh", 80, 24);
    const auto second = sessions_.open("/bin/sh", 80, 24);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 36u);

    sessions_.input(first, bytes("stty size; echo first-$((6*7))\n"));
    EXPECT_TRUE(sink_.waitForOutput(first, "first-42")) << sink_.output(first);
    EXPECT_THAT(sink_.output(first), ::testing::HasSubstr("24 80"));
    sessions_.resize(second, 100, 30);
    sessions_.input(second, bytes("stty size; echo second-$((6*7))\n"));
    EXPECT_TRUE(sink_.waitForOutput(second, "second-42")) << sink_.output(second);
    EXPECT_THAT(sink_.output(second), ::testing::HasSubstr("30 100"));
    EXPECT_THAT(sink_.output(first), ::testing::Not(::testing::HasSubstr("second-42")));

    sessions_.input(second, bytes("exit 3\n"));
    EXPECT_EQ(sink_.waitForExit(second), 3);
    // Ended or unknown sessions are ignored.
    sessions_.input(second, bytes("echo nobody\n"));
    sessions_.resize("unknown", 10, 10);
    sessions_.close("unknown");

    sessions_.close(first);
    EXPECT_TRUE(sink_.waitForExit(first).has_value());
}

// At most 32 sessions at once; one that ends, by itself or closed, makes room.
TEST_F(TerminalSessionsTest, AtMost32SessionsAndAnEndedOneMakesRoom) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < TerminalSessions::kMaxSessions; ++i)
        ids.push_back(sessions_.open("/bin/sh", 80, 24));
    try {
        sessions_.open("/bin/sh", 80, 24);
        ADD_FAILURE() << "a 33rd session was opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "too many terminal sessions on this connection (at most 32)");
    }
    sessions_.input(ids[0], bytes("exit\n"));
    ASSERT_TRUE(sink_.waitForExit(ids[0]).has_value());
    EXPECT_NO_THROW(ids[0] = sessions_.open("/bin/sh", 80, 24));
    sessions_.close(ids[1]);
    EXPECT_NO_THROW(ids[1] = sessions_.open("/bin/sh", 80, 24));
}

// A held session sends nothing before release(), also when its shell printed and ended at once;
// then its output and exit go, in order. A live held shell is not read until then.
TEST_F(TerminalSessionsTest, AHeldSessionWaitsForItsRelease) {
    const auto quick = sessions_.open("/bin/echo", 80, 24, true);
    const auto live = sessions_.open("/bin/sh", 80, 24, true);
    sessions_.input(live, bytes("echo typed-$((6*7))\n"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink_.count(), 0u);

    sessions_.release(quick);
    EXPECT_EQ(sink_.waitForExit(quick), 0);
    EXPECT_THAT(sink_.output(quick), ::testing::HasSubstr("-i"));
    EXPECT_EQ(sink_.output(live), "");
    sessions_.release(live);
    EXPECT_TRUE(sink_.waitForOutput(live, "typed-42")) << sink_.output(live);
}

// closeAll ends every shell; nothing reaches the sink once it has returned, and no session is
// opened afterwards.
TEST_F(TerminalSessionsTest, CloseAllEndsEveryShellAndShutsTheSink) {
    const auto first = sessions_.open("/bin/sh", 80, 24);
    const auto second = sessions_.open("/bin/sh", 80, 24);
    const pid_t firstPid = shellPid(sessions_, sink_, first);
    const pid_t secondPid = shellPid(sessions_, sink_, second);
    ASSERT_GT(firstPid, 0);
    ASSERT_GT(secondPid, 0);
    sessions_.input(first, bytes("while :; do echo busy; done\n"));
    ASSERT_TRUE(sink_.waitForOutput(first, "busy\r\nbusy"));

    sessions_.closeAll();
    const auto received = sink_.count();
    EXPECT_TRUE(testing::processGone(firstPid));
    EXPECT_TRUE(testing::processGone(secondPid));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink_.count(), received);  // neither output nor the exits
    EXPECT_THROW(sessions_.open("/bin/sh", 80, 24), std::runtime_error);
}

// The lines "1" to "count" as a terminal shows them.
std::string numberedLines(int count) {
    std::string lines;
    for (int i = 1; i <= count; ++i) lines += std::to_string(i) + "\r\n";
    return lines;
}

// The sink counts what it is handed in the backlog, as a connection does, and nobody sends it
// (a connection that has fallen behind): the sessions stop reading by themselves once the backlog
// is above its high mark, a session opened meanwhile is not read either, and once the backlog
// drains everything arrives, whole and in order.
TEST_F(TerminalSessionsTest, SessionsStopReadingWhileTheBacklogIsPaused) {
    constexpr std::size_t kHighMark = 64 * 1024;
    constexpr std::size_t kReadBlock = 64 * 1024;  // the most a session reads at once
    constexpr int kLines = 100'000;                // 690 kB through the terminal
    auto backlog = std::make_shared<OutputBacklog>(kHighMark, kHighMark / 2);
    TerminalSessions sessions(
        [backlog, record = sink_.sink()](Payload payload) {
            if (auto* output = payload.getIf<protocol::TerminalOutput>())
                backlog->add(output->data.size());
            record(std::move(payload));
        },
        backlog);
    const auto printer = sessions.open("/bin/sh", 80, 24);
    sessions.input(printer,
                   bytes("echo be''gin; seq " + std::to_string(kLines) + "; echo do''ne\n"));
    ASSERT_TRUE(testing::waitUntil([&] { return backlog->paused(); }));
    const auto late = sessions.open("/bin/sh", 80, 24);
    sessions.input(late, bytes("echo mark-$((6*7))\n"));
    std::this_thread::sleep_for(300ms);  // what was read before the pause is delivered
    const auto handedOver = backlog->bytes();
    EXPECT_LE(handedOver, kHighMark + kReadBlock);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backlog->bytes(), handedOver);
    EXPECT_EQ(sink_.output(late), "");

    // Drained as a connection would: each time the pause ends, the sessions hear of it.
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            if (backlog->remove(backlog->bytes())) sessions.backlogDrained();
            return sink_.output(printer).find("done\r\n") != std::string::npos &&
                   sink_.output(late).find("mark-42") != std::string::npos;
        },
        30s));
    const auto output = sink_.output(printer);
    const auto begin = output.find("begin\r\n");
    ASSERT_NE(begin, std::string::npos);
    const auto end = output.find("done\r\n", begin);
    EXPECT_TRUE(output.substr(begin + 7, end - begin - 7) == numberedLines(kLines));
}

// A terminal that cannot be opened, or a shell that cannot start, leaves nothing in the table.
TEST_F(TerminalSessionsTest, AShellThatCannotStartIsNotKept) {
    testing::TemporaryDirectory directory;
    for (std::size_t i = 0; i < TerminalSessions::kMaxSessions; ++i) {
        EXPECT_THROW(sessions_.open(directory / "no-shell", 80, 24), std::system_error);
    }
    EXPECT_NO_THROW(sessions_.open("/bin/sh", 80, 24));
}

}  // namespace
}  // namespace harrowlin::agent
