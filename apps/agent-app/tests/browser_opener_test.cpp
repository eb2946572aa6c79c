// The browser that a sign-in opens: it may outlive the application, so it must hold nothing of
// the application's (the agent's listening sockets above all) and start with default signals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "harrowlin/app/account_adapters.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::app {
namespace {

using namespace std::chrono_literals;

TEST(BrowserOpenerTest, TheBrowserGetsNoDescriptorOfTheApplicationAndDefaultSignals) {
    harrowlin::testing::TemporaryDirectory bin;
    // The browser: notes the URL, what its descriptors are and which signals it ignores.
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\n"
                  "{ echo \"$1\"; for fd in /proc/$$/fd/*; do readlink \"$fd\"; done;\n"
                  "  grep '^SigIgn:' /proc/$$/status; } > \"$0.tmp\"\n"
                  "mv \"$0.tmp\" \"$0.out\"\n";
    }
    ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
    const char* oldPath = std::getenv("PATH");
    harrowlin::testing::ScopedEnvironmentVariable path(
        "PATH", bin.path() + ":" + (oldPath != nullptr ? oldPath : "/usr/bin:/bin"));

    // A descriptor without close-on-exec, as the agent's sockets are, and SIGPIPE ignored, as
    // the application has it.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    struct stat pipeInfo {};
    ASSERT_EQ(::fstat(pipe[0], &pipeInfo), 0);
    const std::string pipeName = "pipe:[" + std::to_string(pipeInfo.st_ino) + "]";
    const auto previous = std::signal(SIGPIPE, SIG_IGN);

    const std::string url = "https://example.com/login?client_id=a&state=b";
    // Shared with the thread that reaps xdg-open, which may outlive the test.
    auto failures = std::make_shared<std::atomic<int>>(0);
    const bool opened = OAuthSignIn::openInBrowser(url, [failures] { ++*failures; });
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(opened);

    harrowlin::testing::waitUntil(
        [&] { return ::access((bin / "xdg-open.out").c_str(), F_OK) == 0; }, 10s);
    std::ifstream out(bin / "xdg-open.out");
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(line, url);
    std::string sigIgn;
    while (std::getline(out, line)) {
        EXPECT_NE(line, pipeName) << "the browser holds a descriptor of the application";
        if (line.starts_with("SigIgn:")) sigIgn = line.substr(7);
    }
    ASSERT_FALSE(sigIgn.empty());
    const unsigned long long ignored = std::stoull(sigIgn, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << sigIgn;
    ::close(pipe[0]);
    ::close(pipe[1]);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*failures, 0) << "an xdg-open that succeeded reported a failure";

    // Without an xdg-open there is no browser to open.
    harrowlin::testing::ScopedEnvironmentVariable nowhere("PATH", bin / "missing");
    EXPECT_FALSE(OAuthSignIn::openInBrowser(url));
}

// An xdg-open that finds no browser or no handler fails by its exit status: the sign-in learns of
// it at once, not after its time-out.
TEST(BrowserOpenerTest, AnXdgOpenThatFailsReportsIt) {
    harrowlin::testing::TemporaryDirectory bin;
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
    ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
    harrowlin::testing::ScopedEnvironmentVariable path("PATH", bin.path());
    auto failures = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(
        OAuthSignIn::openInBrowser("https://example.com/login", [failures] { ++*failures; }));
    harrowlin::testing::waitUntil([&] { return *failures != 0; }, 10s);
    EXPECT_EQ(*failures, 1);
}

}  // namespace
}  // namespace harrowlin::app
