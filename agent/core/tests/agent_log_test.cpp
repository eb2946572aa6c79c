#include "harrowlin/core/agent_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace harrowlin::agent {
namespace {

std::tm at(int h, int m, int s) {
    std::tm t{};
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

TEST(AgentLogTest, ConsoleLineFormat) {
    EXPECT_EQ(AgentLog::consoleLine(at(9, 5, 3), "INFO", "transport", "listening"),
              "09:05:03 [INFO] transport: listening");
    EXPECT_EQ(AgentLog::consoleLine(at(21, 5, 3), "ERROR", "media", "x"),
              "21:05:03 [ERROR] media: x");
    EXPECT_EQ(AgentLog::consoleLine(at(0, 0, 0), "INFO", "file", ""), "00:00:00 [INFO] file: ");
    EXPECT_EQ(AgentLog::consoleLine(at(23, 59, 59), "INFO", "pty", "a\nb"),
              "23:59:59 [INFO] pty: a\nb");
}

TEST(AgentLogTest, ErrorGoesToStandardErrorOnly) {
    AgentLog log("media");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log.error("x");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d\d:\d\d:\d\d \[ERROR\] media: x\n)"))) << err;
}

TEST(AgentLogTest, InfoGoesToStandardOutputAndMirroringCanBeOff) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    AgentLog("file").info("");
    AgentLog("file", false).info("hidden");
    AgentLog("file", false).error("hidden");
    AgentLog("file").debug("never mirrored");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d \[INFO\] file: \n)"))) << out;
    EXPECT_EQ(err, "");
}

TEST(AgentLogTest, ConcurrentLinesStayWhole) {
    AgentLog log("router");
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.info(std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    std::string out = testing::internal::GetCapturedStdout();
    std::regex line(R"(\d\d:\d\d:\d\d \[INFO\] router: ([a-h])\1{99})");
    std::size_t count = 0, start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos;
         start = nl + 1, ++count) {
        ASSERT_TRUE(std::regex_match(out.substr(start, nl - start), line))
            << out.substr(start, nl - start);
    }
    EXPECT_EQ(count, 1600u);
    EXPECT_EQ(start, out.size());
}

}  // namespace
}  // namespace harrowlin::agent
