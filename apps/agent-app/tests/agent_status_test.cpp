// The status file's bytes and writing, the status texts, the base URLs and the control commands.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app_test_support.h"
#include "harrowlin/app/agent_status_store.h"
#include "harrowlin/testing/temporary_home.h"

namespace harrowlin::app {
namespace {

using harrowlin::app::testing::servingInfo;
using harrowlin::testing::TemporaryHome;

// Copies the encoded bytes into a string one for one, so the expected JSON can be compared as
// text; a non-ASCII character such as é stays as its UTF-8 bytes.
std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Reads the whole file in binary mode, so the bytes come back exactly as they were written.
std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The encoding has a two-space indent, " : " between key and value, and no newline at the end.
TEST(AgentStatusStoreTest, StoppedRecordIsTheOneMemberRunningFalse) {
    EXPECT_EQ(text(AgentStatusStore::encode(AgentStatus::stopped())),
              "{\n  \"running\" : false\n}");
}

// Keys come out in alphabetical order, and "/" is written as "\/". The mode and the pairing
// fingerprint that servingInfo sets get no key, and the control address appears under "host".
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

// The second write replaces the serving record completely, so no part of the longer first record
// is left behind.
TEST(AgentStatusStoreTest, WriteReplacesTheFileWholeWithModeUserOnly) {
    TemporaryHome home;
    EXPECT_EQ(AgentStatusStore::fileURL(), home / ".harrowlin/agent-status.json");
    AgentStatusStore::write(AgentStatus::serving(servingInfo()));
    AgentStatusStore::write(AgentStatus::stopped());
    EXPECT_EQ(readText(AgentStatusStore::fileURL()), "{\n  \"running\" : false\n}");
    struct stat info {};
    ASSERT_EQ(::stat(AgentStatusStore::fileURL().c_str(), &info), 0);
    // Masking with 07777 keeps only the permission and special bits, so the file type bits do not
    // affect the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A file that others could read is made private again.
    ::chmod(AgentStatusStore::fileURL().c_str(), 0644);
    // A write onto an existing file also sets its mode, not just a write that creates the file.
    AgentStatusStore::write(AgentStatus::stopped());
    ASSERT_EQ(::stat(AgentStatusStore::fileURL().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AgentStatusStoreTest, WriteReturnsNormallyWhereNothingCanBeWritten) {
    TemporaryHome home;
    // ".harrowlin" is a file, so the directory cannot be made.
    std::ofstream(home / ".harrowlin") << "x";
    // The call must return without throwing, and the file standing in the directory's place keeps
    // its content.
    AgentStatusStore::write(AgentStatus::stopped());
    EXPECT_EQ(readText(home / ".harrowlin"), "x");
}

// The store changes its own regular file and nothing else: where a symbolic link stands in the
// file's place and the write fails, what the link names keeps its mode.
TEST(AgentStatusStoreTest, AFailedWriteLeavesWhatALinkInItsPlaceNamesAlone) {
    TemporaryHome home;
    // The status directory must exist, so that only the link in the file's place decides where the
    // write goes.
    ASSERT_EQ(::mkdir((home / ".harrowlin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / "directory").c_str(), 0755), 0);
    std::ofstream(home / "file") << "mine";
    ASSERT_EQ(::chmod((home / "file").c_str(), 0644), 0);
    // Checks a link to a directory and a link to a regular file, each with a mode other than 0600.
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
            // With a zero file-size limit, any write that grows a file fails. SIGXFSZ was ignored
            // beforehand because its default action would end the test process.
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
            AgentStatusStore::write(AgentStatus::stopped());
            ::setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, previousHandler);
        }
        struct stat info {};
        ASSERT_EQ(::stat((home / target).c_str(), &info), 0);
        // The target keeps the mode it was given, so the store did not change its mode through the
        // link.
        EXPECT_EQ(info.st_mode & 07777, std::string_view(target) == "file" ? 0644u : 0755u)
            << target;
        // lstat looks at the link itself rather than at what it points to.
        ASSERT_EQ(::lstat(AgentStatusStore::fileURL().c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the failed write replaced the link";
    }
    // The regular file's content is also unchanged.
    EXPECT_EQ(readText(home / "file"), "mine");
}

}  // namespace
}  // namespace harrowlin::app
