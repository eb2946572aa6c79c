// The status file's bytes and writing, the status texts, the base URLs and the control commands.

#include "harrowlin/app/agent_status.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app_test_support.h"
#include "harrowlin/sdk/oauth_providers.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_home.h"

namespace harrowlin::app {
namespace {

using harrowlin::app::testing::servingInfo;
using harrowlin::testing::ScopedEnvironmentVariable;
using harrowlin::testing::TemporaryHome;

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST(AgentStatusStoreTest, StoppedRecordIsTheOneMemberRunningFalse) {
    EXPECT_EQ(text(AgentStatusStore::encode(AgentStatus::stopped())),
              "{\n  \"running\" : false\n}");
}

TEST(AgentStatusStoreTest, ServingRecordHasSortedKeysAndEscapedSlashes) {
    EXPECT_EQ(text(AgentStatusStore::encode(AgentStatus::serving(servingInfo()))),
              "{\n"
              "  \"controlPort\" : 47800,\n"
              "  \"host\" : \"100.64.0.7\",\n"
              "  \"mediaPort\" : 47801,\n"
              "  \"pairingCode\" : \"00112233445566778899aabbccddeeff\",\n"
              "  \"pairingLink\" : \"harrowlin:\\/\\/pair?host=100.64.0.7&cp=47800&mp=47801&code="
              "00112233445566778899aabbccddeeff\",\n"
              "  \"running\" : true\n"
              "}");
}

TEST(AgentStatusStoreTest, AbsentFieldsHaveNoKeyAndStringsAreEscaped) {
    auto info = servingInfo(false);
    info.mediaPort.reset();
    info.controlAddress = "a\"b\\c\n\x01/é";
    EXPECT_EQ(text(AgentStatusStore::encode(AgentStatus::serving(info))),
              "{\n"
              "  \"controlPort\" : 47800,\n"
              "  \"host\" : \"a\\\"b\\\\c\\n\\u0001\\/é\",\n"
              "  \"pairingCode\" : \"00112233445566778899aabbccddeeff\",\n"
              "  \"running\" : true\n"
              "}");
}

TEST(AgentStatusStoreTest, WriteReplacesTheFileWholeWithModeUserOnly) {
    TemporaryHome home;
    EXPECT_EQ(AgentStatusStore::fileURL(), home / ".harrowlin/agent-status.json");
    AgentStatusStore::write(AgentStatus::serving(servingInfo()));
    AgentStatusStore::write(AgentStatus::stopped());
    EXPECT_EQ(readText(AgentStatusStore::fileURL()), "{\n  \"running\" : false\n}");
    struct stat info {};
    ASSERT_EQ(::stat(AgentStatusStore::fileURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A file that others could read is made private again.
    ::chmod(AgentStatusStore::fileURL().c_str(), 0644);
    AgentStatusStore::write(AgentStatus::stopped());
    ASSERT_EQ(::stat(AgentStatusStore::fileURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AgentStatusStoreTest, WriteReturnsNormallyWhereNothingCanBeWritten) {
    TemporaryHome home;
    // ".harrowlin" is a file, so the directory cannot be made.
    std::ofstream(home / ".harrowlin") << "x";
    AgentStatusStore::write(AgentStatus::stopped());
    EXPECT_EQ(readText(home / ".harrowlin"), "x");
}

// The store changes its own regular file and nothing else: where a symbolic link stands in the
// file's place and the write fails, what the link names keeps its mode.
TEST(AgentStatusStoreTest, AFailedWriteLeavesWhatALinkInItsPlaceNamesAlone) {
    TemporaryHome home;
    ASSERT_EQ(::mkdir((home / ".harrowlin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / "directory").c_str(), 0755), 0);
    std::ofstream(home / "file") << "mine";
    ASSERT_EQ(::chmod((home / "file").c_str(), 0644), 0);
    for (const char* target : {"directory", "file"}) {
        ::unlink(AgentStatusStore::fileURL().c_str());
        ASSERT_EQ(::symlink((home / target).c_str(), AgentStatusStore::fileURL().c_str()), 0);
        {
            // No file may grow, so the write fails (also for root, whom modes do not stop).
            const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit previous{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
            rlimit none = previous;
            none.rlim_cur = 0;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
            AgentStatusStore::write(AgentStatus::stopped());
            ::setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
        }
        struct stat info {};
        ASSERT_EQ(::stat((home / target).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, std::string_view(target) == "file" ? 0644u : 0755u)
            << target;
        ASSERT_EQ(::lstat(AgentStatusStore::fileURL().c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the failed write replaced the link";
    }
    EXPECT_EQ(readText(home / "file"), "mine");
}

TEST(AgentStatusTextTest, HeadlineAndAddressLineForEachStatus) {
    using Status = AgentController::Status;
    const struct {
        Status status;
        std::string headline;
        std::optional<std::string> address;
    } cases[] = {
        {Status::serving(servingInfo()), "연결 대기 중", "tailscale 100.64.0.7:47800"},
        {Status::failed("boom"), "오류", std::nullopt},
        {Status::starting(), "시작 중…", std::nullopt},
        {Status::stopped(), "중지됨", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentStatusText::headline(c.status), c.headline);
        EXPECT_EQ(AgentStatusText::addressLine(c.status), c.address) << c.headline;
    }
    EXPECT_EQ(std::string("시작 중…").substr(std::string("시작 중").size()), "\u2026");
}

TEST(AppConfigTest, BaseURLsComeFromTheEnvironmentElseTheDefault) {
    const struct {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, AppConfig::kDefaultBaseURL},
        {"", AppConfig::kDefaultBaseURL},
        {"not a url", AppConfig::kDefaultBaseURL},
        {"/relative/path", AppConfig::kDefaultBaseURL},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://accounts.example.com/base/", "https://accounts.example.com/base/"},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable auth("HARROWLIN_AUTH_BASE_URL", c.value);
        ScopedEnvironmentVariable api("HARROWLIN_API_BASE_URL", std::nullopt);
        EXPECT_EQ(AppConfig::authBaseURL(), c.expected) << c.value.value_or("(unset)");
        EXPECT_EQ(AppConfig::apiBaseURL(), AppConfig::kDefaultBaseURL);
    }
    ScopedEnvironmentVariable api("HARROWLIN_API_BASE_URL", "https://api.example.com");
    EXPECT_EQ(AppConfig::apiBaseURL(), "https://api.example.com");
    EXPECT_TRUE(std::string(AppConfig::kDefaultBaseURL).starts_with("https://"));
}

TEST(AppConfigTest, OAuthClientIdsComeFromTheEnvironmentElseTheBuiltInOnes) {
    {
        ScopedEnvironmentVariable gitHub("HARROWLIN_GITHUB_CLIENT_ID", std::nullopt);
        ScopedEnvironmentVariable google("HARROWLIN_GOOGLE_CLIENT_ID", std::nullopt);
        EXPECT_EQ(AppConfig::gitHubClientID(), sdk::GitHubOAuth::clientID);
        EXPECT_EQ(AppConfig::googleClientID(), sdk::GoogleOAuth::clientID);
    }
    const struct {
        const char* variable;
        std::string value;
        std::string expected;
        std::string (*read)();
    } cases[] = {
        {"HARROWLIN_GITHUB_CLIENT_ID", "Iv1.own", "Iv1.own", &AppConfig::gitHubClientID},
        {"HARROWLIN_GITHUB_CLIENT_ID", "", std::string(sdk::GitHubOAuth::clientID),
         &AppConfig::gitHubClientID},
        {"HARROWLIN_GITHUB_CLIENT_ID", "two words", std::string(sdk::GitHubOAuth::clientID),
         &AppConfig::gitHubClientID},
        {"HARROWLIN_GOOGLE_CLIENT_ID", "77-own.apps.googleusercontent.com",
         "77-own.apps.googleusercontent.com", &AppConfig::googleClientID},
        // Without the installed-application form there is no callback scheme to derive.
        {"HARROWLIN_GOOGLE_CLIENT_ID", "77-own.example.com",
         std::string(sdk::GoogleOAuth::clientID), &AppConfig::googleClientID},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable variable(c.variable, c.value);
        EXPECT_EQ(c.read(), c.expected) << c.variable << "=" << c.value;
    }
}

TEST(ControlCommandTest, HostElseFirstPathSegmentInAnyCase) {
    const struct {
        std::string url;
        ControlCommand command;
    } cases[] = {
        {"harrowlin://start", ControlCommand::start},
        {"harrowlin://START", ControlCommand::start},
        {"harrowlin://stop?now=1", ControlCommand::stop},
        {"harrowlin://quit/", ControlCommand::quit},
        {"harrowlin:/stop", ControlCommand::stop},
        {"harrowlin:stop", ControlCommand::stop},
        {"other-scheme://Start/whatever", ControlCommand::start},
        {"harrowlin:/", ControlCommand::unknown},
        {"harrowlin://open/start", ControlCommand::unknown},
        {"harrowlin://oauth/github?code=x", ControlCommand::unknown},
        {"", ControlCommand::unknown},
        {"not a url at all", ControlCommand::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(controlCommand(c.url), c.command) << c.url;
}

}  // namespace
}  // namespace harrowlin::app
