#include "harrowlin/core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using testing::TemporaryDirectory;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

ProcessResult sh(const std::string& script, const RunLimits& limits = {}) {
    return runProcess("/bin/sh", {"/bin/sh", "-c", script}, limits);
}

// A process that is gone, or a zombie waiting for whoever inherited it.
bool isGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(RunProcessTest, StatusAndBothStreams) {
    struct Case {
        const char* script;
        ProcessResult expected;
    } cases[] = {
        {"printf out; printf err >&2", {0, false, false, bytes("out"), bytes("err")}},
        {"exit 7", {7, false, false, {}, {}}},
        {"printf x; kill -9 $$", {SIGKILL, true, false, bytes("x"), {}}},
        {"cat; echo end", {0, false, false, bytes("end\n"), {}}},  // standard input is empty
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sh(c.script), c.expected) << c.script;
        EXPECT_EQ(sh(c.script, {.deadline = Clock::now() + 10s}), c.expected)
            << c.script << " with a deadline";
    }
}

TEST(RunProcessTest, FloodOnBothStreamsUnderADeadlineAndACap) {
    const std::string flood =
        "head -c 2000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o;"
        "head -c 70000 /dev/zero | tr '\\0' E >&2";
    ProcessResult whole = sh(flood, {.deadline = Clock::now() + 20s});
    EXPECT_EQ(whole.status, 0);
    EXPECT_FALSE(whole.timedOut);
    EXPECT_EQ(whole.stdout, Bytes(1000000, 'o'));
    Bytes err(2000000, 'e');
    err.insert(err.end(), 70000, 'E');
    EXPECT_EQ(whole.stderr, err);

    // Past the cap the output is read and dropped, so the program still runs to its end.
    ProcessResult capped = sh(flood + "; printf tail; exit 4", {.maxOutput = 1000});
    EXPECT_EQ(capped, (ProcessResult{4, false, false, Bytes(1000, 'o'), Bytes(1000, 'e')}));
    EXPECT_EQ(sh("printf abc", {.maxOutput = 0}), (ProcessResult{0, false, false, {}, {}}));
}

TEST(RunProcessTest, DeadlineKillsTheProgramAndWhatItStarted) {
    struct Case {
        const char* name;
        const char* script;  // prints the pid of a child that outlives the deadline
    } cases[] = {
        {"output open", "sleep 30 & echo $!; wait"},
        {"output closed", "sleep 30 >&- 2>&- & echo $!; exec >&- 2>&-; wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        ProcessResult result = sh(c.script, {.deadline = started + 300ms});
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_TRUE(result.timedOut);
        EXPECT_TRUE(result.signaled);
        EXPECT_EQ(result.status, SIGKILL);
        const pid_t sleeper = std::stoi(std::string(result.stdout.begin(), result.stdout.end()));
        EXPECT_TRUE(testing::waitUntil([&] { return isGone(sleeper); }));
    }
}

// With a grace, the group is asked to end with SIGTERM first, and killed once the grace has
// passed only when something of it is still there.
TEST(RunProcessTest, AGraceSendsSigtermFirstAndSigkillAfterIt) {
    struct Case {
        const char* script;
        int status;
        bool signaled;
        bool killed;  // SIGKILL was needed
    } cases[] = {
        {"sleep 30", SIGTERM, true, false},
        {"trap '' TERM; sleep 30", SIGKILL, true, true},  // the sleep inherits the ignored SIGTERM
        // The shell has exited before the deadline; a member of its group holds the output open.
        {"trap '' TERM; sleep 30 & exit 0", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto started = Clock::now();
        ProcessResult result =
            sh(c.script, {.deadline = started + 200ms, .terminationGrace = 500ms});
        const auto took = Clock::now() - started;
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.signaled, c.signaled);
        if (c.killed) {
            EXPECT_GE(took, 700ms) << "killed only once the grace passed";
        }
        EXPECT_LT(took, 10s);
    }
}

TEST(RunProcessTest, ACancellerEndsTheRunningProgramAndStartsNoOther) {
    ProcessCanceller canceller;
    for (std::optional<std::chrono::milliseconds> grace :
         {std::optional<std::chrono::milliseconds>{}, {2000ms}}) {
        SCOPED_TRACE(grace ? "with a grace" : "without a grace");
        canceller.reset();
        const auto started = Clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            canceller.cancel();
        });
        ProcessResult result =
            sh("printf started; sleep 30", {.terminationGrace = grace, .canceller = &canceller});
        stopper.join();
        EXPECT_LT(Clock::now() - started, 10s);
        EXPECT_EQ(result,
                  (ProcessResult{grace ? SIGTERM : SIGKILL, true, false, bytes("started"), {}}));

        TemporaryDirectory dir;
        try {
            sh("touch " + (dir / "ran"), {.canceller = &canceller});
            ADD_FAILURE() << "started after the cancellation";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(ECANCELED, std::system_category()));
        }
        EXPECT_FALSE(std::ifstream(dir / "ran").good());
    }
    canceller.reset();
    EXPECT_EQ(sh("exit 5", {.canceller = &canceller}).status, 5);
}

TEST(RunProcessTest, AProgramThatCannotBeLaunchedThrows) {
    try {
        runProcess("/nonexistent/program", {"program"});
        ADD_FAILURE() << "ran";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
        EXPECT_NE(std::string(e.what()).find("/nonexistent/program"), std::string::npos);
    }
}

}  // namespace
}  // namespace harrowlin::agent
