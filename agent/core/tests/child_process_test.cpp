#include "harrowlin/core/child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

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
        EXPECT_EQ(sh(c.script, {.deadline = Clock::now() + 10s}), c.expected) << c.script << " with a deadline";
    }
}

TEST(RunProcessTest, FloodOnBothStreamsUnderADeadlineAndACap) {
    const std::string flood = "head -c 2000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o;"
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
        const auto until = Clock::now() + 5s;
        while (!isGone(sleeper) && Clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(isGone(sleeper));
    }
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
