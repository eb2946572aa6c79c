#include "harrowlin/terminal/terminal_service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = TerminalService::CommandResult;

}  // namespace

void PrintTo(const TerminalService::CommandResult& r, std::ostream* os) {
    *os << "{" << r.exitCode << ", \"" << r.stdout.substr(0, 200) << "\", \""
        << r.stderr.substr(0, 200) << "\"}";
}

namespace {

class TerminalServiceTest : public ::testing::Test {
  protected:
    Result run(const std::string& command, const std::string& shell = "/bin/sh") {
        return blockingWait(service.run(command, shell));
    }

    testing::TemporaryHome home_;  // the commands run in login shells
    TerminalService service;
};

TEST_F(TerminalServiceTest, NameStartAndStopLog) {
    EXPECT_EQ(service.name(), "terminal-service");
    ::testing::internal::CaptureStdout();
    blockingWait(service.start());
    blockingWait(service.stop());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] terminal: terminal-service started\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] terminal: terminal-service stopped\n"));
}

TEST_F(TerminalServiceTest, ReturnsStatusAndBothStreams) {
    for (const char* shell : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
        SCOPED_TRACE(shell);
        EXPECT_EQ(run("echo hi", shell), (Result{0, "hi\n", ""}));
        EXPECT_EQ(run("exit 3", shell), (Result{3, "", ""}));
        EXPECT_EQ(run("printf out; printf err >&2; exit 1", shell), (Result{1, "out", "err"}));
        EXPECT_EQ(run("kill -9 $$", shell), (Result{9, "", ""}));  // a signal's number
    }
    Result missing = run("no-such-command-anywhere");
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_EQ(missing.stdout, "");
    EXPECT_THAT(missing.stderr, ::testing::HasSubstr("no-such-command-anywhere"));
}

TEST_F(TerminalServiceTest, EachStreamThatIsNotUtf8BecomesEmptyWhole) {
    EXPECT_EQ(run(R"(printf 'ok\377'; printf 'fine' >&2)"), (Result{0, "", "fine"}));
    EXPECT_EQ(run(R"(printf 'fine'; printf '\377' >&2)"), (Result{0, "fine", ""}));
    struct Case {
        const char* printed;  // octal escapes for printf
        std::string expected;
    };
    const Case cases[] = {
        {R"(\342\202\254 \360\237\230\200 e\314\201)", "\u20ac \U0001F600 e\u0301"},
        {R"(\300\257)", ""},          // overlong
        {R"(\355\240\200)", ""},      // a surrogate
        {R"(\364\220\200\200)", ""},  // beyond U+10FFFF
        {R"(ab\342\202)", ""},        // cut short
        {R"(a\0b)", std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(std::string("printf '") + c.printed + "'").stdout, c.expected) << c.printed;
    }
}

TEST_F(TerminalServiceTest, DrainsBothStreamsWhateverTheirSize) {
    // Standard error fills its pipe first while standard output is still open.
    Result result =
        run("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 1500000 /dev/zero | tr '\\0' o;"
            "head -c 70000 /dev/zero | tr '\\0' E >&2");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.stdout, std::string(1500000, 'o'));
    EXPECT_EQ(result.stderr, std::string(3000000, 'e') + std::string(70000, 'E'));
}

TEST_F(TerminalServiceTest,
       CommandsInheritEnvironmentAndWorkingDirectoryButNoDescriptorsOrIgnoredSignals) {
    testing::TemporaryDirectory dir;
    ::setenv("HARROWLIN_RUN_PROBE", "probe value", 1);
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Result inherited = run(R"sh(printf '%s|%s' "$HARROWLIN_RUN_PROBE" "$(pwd)")sh");
    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);
    EXPECT_EQ(inherited, (Result{0, "probe value|" + dir.path(), ""}));

    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 3);
    std::string probe = "/proc/$$/fd/" + std::to_string(leaked);
    Result fds =
        run("[ -e " + probe + " ] && echo leaked; [ -e /proc/$$/fd/2 ] && echo has-stderr");
    ::close(leaked);
    EXPECT_EQ(fds, (Result{0, "has-stderr\n", ""}));

    // An agent ignores SIGPIPE for its sockets; its commands must not.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    Result piped = run("kill -PIPE $$; echo survived");
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(piped, (Result{SIGPIPE, "", ""}));
}

TEST_F(TerminalServiceTest, AShellThatCannotBeLaunchedThrows) {
    testing::TemporaryDirectory dir;
    std::ofstream(dir / "not-executable") << "#!/bin/sh\necho hi\n";
    struct Case {
        std::string shell;
        int error;
    } cases[] = {{dir / "missing-shell", ENOENT}, {dir / "not-executable", EACCES}};
    for (const Case& c : cases) {
        try {
            run("echo hi", c.shell);
            ADD_FAILURE() << c.shell << " ran";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(c.error, std::system_category())) << c.shell;
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.shell));
        }
    }
}

// A command that prints without end keeps at most 16 MiB of each stream and is ended when the
// time limit passes; a character that the cut splits goes, not the whole stream.
TEST_F(TerminalServiceTest, OutputIsCappedAndTheTimeLimitEndsTheCommand) {
    TerminalService limited(1500ms);
    const auto started = Clock::now();
    Result result = blockingWait(limited.run("yes 'ab\u20ac' >&2 & yes 'ab\u20ac'", "/bin/sh"));
    EXPECT_LT(Clock::now() - started, 30s);
    EXPECT_EQ(result.exitCode, SIGTERM);
    // 16 MiB of "ab€\n" (6 bytes) ends two bytes into a "€", which goes.
    static_assert(TerminalService::kMaxOutputBytes == 16u << 20 && (16u << 20) % 6 == 4);
    for (const std::string* stream : {&result.stdout, &result.stderr}) {
        ASSERT_EQ(stream->size(), (16u << 20) - 2);
        EXPECT_EQ(stream->substr(0, 12), "ab\u20ac\nab\u20ac\n");
        EXPECT_EQ(stream->substr(stream->size() - 8), "ab\u20ac\nab");
    }

    // A command that ignores SIGTERM is killed 2 s later.
    TerminalService stubborn(300ms);
    const auto begun = Clock::now();
    EXPECT_EQ(blockingWait(stubborn.run("trap '' TERM; sleep 30", "/bin/sh")),
              (Result{SIGKILL, "", ""}));
    EXPECT_GE(Clock::now() - begun, 2s);
}

// Commands run in a session of their own without a controlling terminal: one that asks the
// terminal for a password fails at once instead of waiting on the agent's terminal.
TEST_F(TerminalServiceTest, CommandsHaveNoControllingTerminal) {
    // pid, then the fields after the command name in /proc/<pid>/stat: state ppid pgrp session tty
    Result stat = run("echo $$; cut -d')' -f2 /proc/$$/stat");
    std::istringstream fields(stat.stdout);
    long pid = 0, ppid = 0, group = 0, session = 0, tty = -1;
    std::string state;
    fields >> pid >> state >> ppid >> group >> session >> tty;
    ASSERT_TRUE(fields) << stat.stdout;
    EXPECT_EQ(session, pid) << "a session of its own";
    EXPECT_EQ(group, pid);
    EXPECT_EQ(tty, 0) << "no controlling terminal";

    for (const char* command : {"cat /dev/tty", "read answer < /dev/tty"}) {
        SCOPED_TRACE(command);
        Result prompt = run(command);
        EXPECT_NE(prompt.exitCode, 0);
        EXPECT_THAT(prompt.stderr, ::testing::HasSubstr("/dev/tty"));
    }
}

// Stopping the service ends the command that runs, and no other starts until the next start.
TEST_F(TerminalServiceTest, StopEndsTheRunningCommand) {
    testing::TemporaryDirectory dir;
    const std::string marker = dir / "started";
    blockingWait(service.start());
    auto running =
        std::async(std::launch::async, [&] { return run("touch '" + marker + "'; sleep 30"); });
    ASSERT_TRUE(testing::waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, 10s))
        << "the command did not start";
    auto stopping = std::async(std::launch::async, [&] { blockingWait(service.stop()); });
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the command outlived the stop";
    EXPECT_EQ(running.get(), (Result{SIGTERM, "", ""}));
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    stopping.get();

    try {
        run("touch '" + marker + "-after'");
        ADD_FAILURE() << "ran after the stop";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ECANCELED, std::system_category()));
    }
    EXPECT_NE(::access((marker + "-after").c_str(), F_OK), 0);
    blockingWait(service.start());
    EXPECT_EQ(run("echo again"), (Result{0, "again\n", ""}));
}

// A caller that is cancelled takes its command along: the one running is ended at once, the one
// waiting behind it never starts, and the service goes on with the next.
TEST_F(TerminalServiceTest, ACancelledCallerEndsItsCommandOrNeverStartsIt) {
    testing::TemporaryDirectory dir;
    const std::string running = dir / "running";
    const std::string waiting = dir / "waiting";
    blockingWait(service.start());
    asio::io_context io;  // the callers', run by one thread
    auto work = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    asio::cancellation_signal cancelRunning, cancelWaiting;
    auto first =
        asio::co_spawn(io, service.run("touch '" + running + "'; sleep 30", "/bin/sh"),
                       asio::bind_cancellation_slot(cancelRunning.slot(), asio::use_future));
    ASSERT_TRUE(testing::waitUntil([&] { return ::access(running.c_str(), F_OK) == 0; }, 10s))
        << "the command did not start";
    auto second =
        asio::co_spawn(io, service.run("touch '" + waiting + "'", "/bin/sh"),
                       asio::bind_cancellation_slot(cancelWaiting.slot(), asio::use_future));
    // Cancelled where the callers run, as a connection's end does.
    asio::post(io, [&] {
        cancelWaiting.emit(asio::cancellation_type::terminal);
        cancelRunning.emit(asio::cancellation_type::terminal);
    });
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the command outlived its caller";
    EXPECT_EQ(first.get(), (Result{SIGTERM, "", ""}));
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    try {
        second.get();
        ADD_FAILURE() << "a cancelled command ran";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ECANCELED, std::system_category()));
    }
    EXPECT_NE(::access(waiting.c_str(), F_OK), 0);
    EXPECT_EQ(run("echo again"), (Result{0, "again\n", ""}));
    work.reset();
    thread.join();
}

TEST_F(TerminalServiceTest, RunIsAwaitableFromAnotherExecutor) {
    asio::io_context ctx;
    Result first, second;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            first = co_await service.run(std::string("printf %s ") + std::string(300, 'x'),
                                         std::string("/bin/sh"));
            second = co_await service.run("echo $((6 * 7))", "/bin/sh");
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(first, (Result{0, std::string(300, 'x'), ""}));
    EXPECT_EQ(second, (Result{0, "42\n", ""}));
}

}  // namespace
}  // namespace harrowlin::agent
