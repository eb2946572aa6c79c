#include "harrowlin/terminal/pty_session.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using Bytes = PTYSession::Bytes;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Collects what a session reports, for a test thread to wait on.
class Recorder {
  public:
    void attach(PTYSession& session) {
        session.setOnOutput([this](Bytes data) {
            std::lock_guard lock(mutex_);
            if (terminated_) ++outputAfterTerminate_;
            if (data.empty()) ++emptyBlocks_;
            output_.append(data.begin(), data.end());
            changed_.notify_all();
        });
        session.setOnExit([this](std::int32_t status) {
            std::lock_guard lock(mutex_);
            ++exits_;
            status_ = status;
            changed_.notify_all();
        });
    }

    // A session on an 80 x 24 terminal, attached and started.
    std::unique_ptr<PTYSession> start(const std::string& shell = "/bin/sh") {
        auto session = std::make_unique<PTYSession>(shell, 80, 24);
        attach(*session);
        session->start();
        return session;
    }

    // Waits until the output holds text; true when it does.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return output_.find(text) != std::string::npos; });
    }

    // Waits for the exit; its status, or nothing.
    std::optional<std::int32_t> waitForExit(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return exits_ > 0; });
        return status_;
    }

    // Terminates the session and notes that any later output breaks the contract.
    void terminate(PTYSession& session) {
        session.terminate();
        std::lock_guard lock(mutex_);
        terminated_ = true;
    }

    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    int exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    int outputAfterTerminate() const {
        std::lock_guard lock(mutex_);
        return outputAfterTerminate_;
    }
    int emptyBlocks() const {
        std::lock_guard lock(mutex_);
        return emptyBlocks_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    int exits_ = 0;
    std::optional<std::int32_t> status_;
    bool terminated_ = false;
    int outputAfterTerminate_ = 0;
    int emptyBlocks_ = 0;
};

void type(PTYSession& session, std::string_view text) {
    session.write(bytes(text));
}

// Interactive shells, each with a HOME of the test's own.
class PTYSessionTest : public ::testing::Test {
  protected:
    testing::TemporaryHome home_;
};

TEST_F(PTYSessionTest, TheTerminalHasTheWindowSizeAndFollowsResize) {
    Recorder recorder;
    auto session = recorder.start();
    type(*session, "stty size\n");
    EXPECT_TRUE(recorder.waitForOutput("24 80")) << recorder.output();
    session->resize(100, 30);
    type(*session, "stty size\n");
    EXPECT_TRUE(recorder.waitForOutput("30 100")) << recorder.output();
    session->write({});
    type(*session, "exit\n");
    EXPECT_EQ(recorder.waitForExit(), 0);
    EXPECT_EQ(recorder.emptyBlocks(), 0);
}

TEST_F(PTYSessionTest, ExitEndsTheShellAndReportsItsStatusOnce) {
    Recorder recorder;
    PTYSession session("/bin/sh", 80, 24);
    recorder.attach(session);
    ::testing::internal::CaptureStdout();
    session.start();
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, ::testing::HasSubstr("[INFO] pty: pty session started (" +
                                          std::to_string(session.pid()) + ")\n"));
    type(session, "echo fare\"\"well; exit 7\n");
    EXPECT_EQ(recorder.waitForExit(), 7);
    // What the shell printed before it ended arrives before the exit.
    EXPECT_THAT(recorder.output(), ::testing::HasSubstr("farewell"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.exits(), 1);
    EXPECT_TRUE(testing::processGone(session.pid()));
    // Calls after the end do nothing and do not fail.
    type(session, "echo late\n");
    session.resize(10, 10);
    session.terminate();
}

TEST_F(PTYSessionTest, TheShellLeadsASessionOnItsOwnTerminalWithTheAgentsEnvironment) {
    testing::TemporaryDirectory dir;
    ::setenv("HARROWLIN_PTY_PROBE", "probe-value", 1);
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Recorder recorder;
    auto session = recorder.start();
    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);

    type(*session, "echo \"<$HARROWLIN_PTY_PROBE|$(pwd)>\"\n");
    EXPECT_TRUE(recorder.waitForOutput("<probe-value|" + dir.path() + ">")) << recorder.output();
    // Session leader, with the terminal as its controlling terminal.
    type(*session,
         "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo lead\"\"er; (exec 3</dev/tty) && "
         "echo ct\"\"ty\n");
    EXPECT_TRUE(recorder.waitForOutput("leader")) << recorder.output();
    EXPECT_TRUE(recorder.waitForOutput("ctty")) << recorder.output();
    type(*session, "exit\n");
    EXPECT_EQ(recorder.waitForExit(), 0);
}

TEST_F(PTYSessionTest, AMebibyteOfInputArrivesWhole) {
    Recorder recorder;
    auto session = recorder.start();
    type(*session, "stty -echo; echo RE\"\"ADY; wc -c\n");
    ASSERT_TRUE(recorder.waitForOutput("READY")) << recorder.output();
    std::string line = std::string(1023, 'x') + "\n";
    std::string block;
    for (int i = 0; i < 1024; ++i) block += line;
    type(*session, block);
    type(*session, "\x04");  // end of input for wc
    EXPECT_TRUE(recorder.waitForOutput("1048576")) << recorder.output().substr(0, 2000);
    type(*session, "exit\n");
    EXPECT_EQ(recorder.waitForExit(), 0);
}

// A paused session leaves the terminal unread, so that a busy shell blocks on it; resuming lets
// the output flow again.
TEST_F(PTYSessionTest, PausedSessionStopsReadingUntilResumed) {
    Recorder recorder;
    auto session = recorder.start();
    type(*session, "yes print-print-print\n");
    ASSERT_TRUE(recorder.waitForOutput("print-print-print\r\nprint"))
        << recorder.output().substr(0, 2000);
    session->pause();
    std::this_thread::sleep_for(300ms);  // what was read before the pause is delivered
    const auto paused = recorder.output().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(recorder.output().size(), paused);
    session->resume();
    testing::waitUntil([&] { return recorder.output().size() >= paused + 1024 * 1024; }, 10s, 10ms);
    EXPECT_GE(recorder.output().size(), paused + 1024 * 1024);
    recorder.terminate(*session);
    EXPECT_TRUE(recorder.waitForExit());
}

// Input for a shell that does not read it waits up to a bound; more is refused, not held.
TEST_F(PTYSessionTest, TypedInputWaitingForTheShellIsBounded) {
    Recorder recorder;
    auto session = recorder.start();
    // Not line by line: a terminal in canonical mode drops what overflows an unfinished line, so
    // it would take everything from a writer slower than it.
    type(*session, "stty -echo -icanon; echo RE\"\"ADY; sleep 30\n");
    ASSERT_TRUE(recorder.waitForOutput("READY")) << recorder.output();
    const Bytes block(64 * 1024, 'x');
    std::size_t accepted = 0;
    while (accepted < 2 * PTYSession::kMaxPendingInput && session->write(block))
        accepted += block.size();
    EXPECT_LT(accepted, 2 * PTYSession::kMaxPendingInput);
    EXPECT_GE(accepted, PTYSession::kMaxPendingInput - block.size());
    EXPECT_TRUE(session->write(bytes("")));
    recorder.terminate(*session);
    EXPECT_TRUE(recorder.waitForExit());
}

// Interactive shells ignore SIGTERM; terminate ends them all the same, and no output follows it.
TEST_F(PTYSessionTest, TerminateEndsEveryShellAndStopsOutputAtOnce) {
    for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/zsh"}) {
        SCOPED_TRACE(shell);
        Recorder recorder;
        auto session = recorder.start(shell);
        type(*session, "while :; do echo sp\"\"am; done\n");
        ASSERT_TRUE(recorder.waitForOutput("spam")) << recorder.output();
        recorder.terminate(*session);
        const auto status = recorder.waitForExit();
        EXPECT_TRUE(status.has_value());
        EXPECT_NE(status, SIGKILL) << "ended by the hang-up, not the kill";
        EXPECT_EQ(recorder.outputAfterTerminate(), 0);
        EXPECT_EQ(recorder.exits(), 1);
        EXPECT_TRUE(testing::processGone(session->pid()));
    }
}

TEST_F(PTYSessionTest, AShellIgnoringTheHangUpIsKilled) {
    Recorder recorder;
    auto session = recorder.start();
    type(*session, "trap '' HUP TERM; echo TR\"\"APPED\n");
    ASSERT_TRUE(recorder.waitForOutput("TRAPPED")) << recorder.output();
    recorder.terminate(*session);
    EXPECT_EQ(recorder.waitForExit(), SIGKILL) << recorder.output();
    EXPECT_TRUE(testing::processGone(session->pid()));
}

TEST_F(PTYSessionTest, ExitStillFollowsATerminatedSessionThatWasReleased) {
    Recorder recorder;
    auto session = recorder.start("/bin/bash");
    pid_t pid = session->pid();
    session->terminate();
    session.reset();
    EXPECT_TRUE(recorder.waitForExit().has_value());
    EXPECT_TRUE(testing::processGone(pid));
}

TEST_F(PTYSessionTest, AReleasedSessionEndsItsShellAndReportsNothingMore) {
    Recorder recorder;
    auto session = recorder.start();
    type(*session, "echo RE\"\"ADY\n");
    ASSERT_TRUE(recorder.waitForOutput("READY"));
    pid_t pid = session->pid();
    session.reset();
    EXPECT_TRUE(testing::processGone(pid));
    EXPECT_EQ(recorder.exits(), 0);
}

TEST_F(PTYSessionTest, AShellThatCannotBeLaunchedThrowsAndLogsNothing) {
    testing::TemporaryDirectory dir;
    Recorder recorder;
    PTYSession session(dir / "no-shell", 80, 24);
    recorder.attach(session);
    ::testing::internal::CaptureStdout();
    try {
        session.start();
        ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(session.pid(), -1);
    type(session, "exit\n");
    session.resize(1, 1);
    session.terminate();
    EXPECT_EQ(recorder.exits(), 0);
}

TEST_F(PTYSessionTest, OpenFailureIsAPTYError) {
    PTYError error = PTYError::openFailed(ENOENT);
    EXPECT_EQ(error.errorCase(), PTYError::Case::openFailed);
    EXPECT_EQ(error.errorNumber(), ENOENT);
    EXPECT_THAT(error.what(), ::testing::StartsWith("openpty"));
}

// The lowest descriptor number not in use.
int lowestFreeDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

// Opens a session while the descriptor limit leaves room for `room` more descriptors, and exits
// with 0 when that failed as PTYError::openFailed(EMFILE) and left nothing open, else with a code
// saying what happened instead. Run in a child process: the limit binds only there.
[[noreturn]] void openUnderDescriptorLimit(int room) {
    const int lowest = lowestFreeDescriptor();
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest + room);
    if (lowest < 0 || ::setrlimit(RLIMIT_NOFILE, &tight) != 0) std::_Exit(10);
    int code = 0;
    try {
        PTYSession session("/bin/sh", 80, 24);
        code = 1;
    } catch (const PTYError& error) {
        if (error.errorCase() != PTYError::Case::openFailed || error.errorNumber() != EMFILE)
            code = 2;
    } catch (...) {
        code = 3;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (code == 0 && lowestFreeDescriptor() != lowest) code = 4;  // a descriptor was left open
    std::_Exit(code);
}

// With no descriptor left, and with room for the controlling side only, the terminal cannot be
// opened: the session fails with the open's error number and leaves no descriptor behind.
TEST_F(PTYSessionTest, ATerminalThatCannotBeOpenedFailsWithItsErrorNumber) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own under the limit (it probes memory
    // through a pipe before it reports), so it would report a fault the code does not have.
    GTEST_SKIP() << "the sanitizers need descriptors that the limit denies";
#endif
    // The child runs this test again up to the statement, without the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int room : {0, 1}) {
        EXPECT_EXIT(openUnderDescriptorLimit(room), ::testing::ExitedWithCode(0), "")
            << "room for " << room;
    }
}

}  // namespace
}  // namespace harrowlin::agent
