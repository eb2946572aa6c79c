#include "harrowlin/core/posix_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TemporaryDirectory;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

int entryCount(const std::string& dir) {
    int count = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d))
        count += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    ::closedir(d);
    return count;
}

TEST(PosixFileTest, AtomicWriteCreatesAndReplacesWithTheGivenModeAndNoLeftovers) {
    TemporaryDirectory dir;
    std::string path = dir / "secret";
    writeFileAtomically(path, bytes("first"), 0600);
    EXPECT_EQ(readFile(path), bytes("first"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ino_t before = st.st_ino;
    writeFileAtomically(path, bytes("second, longer"), 0600);
    EXPECT_EQ(readFile(path), bytes("second, longer"));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before) << "replaced by a new file, not rewritten in place";
    writeFileAtomically(path, {}, 0600);
    EXPECT_EQ(readFile(path), Bytes{});
    EXPECT_EQ(entryCount(dir.path()), 1);
}

TEST(PosixFileTest, FailuresNameTheCallAndThePath) {
    TemporaryDirectory dir;
    std::string missing = dir / "no-such-dir/file";
    try {
        writeFileAtomically(missing, bytes("x"));
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("open " + dir.path() + "/no-such-dir/.file.tmp-"),
                  std::string::npos)
            << e.what();
    }
    try {
        readFile(missing);
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
        EXPECT_EQ(std::string(e.what()), "open " + missing + ": " + std::strerror(ENOENT));
    }
    // Renaming a file over a directory fails, and the temporary file goes away.
    ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "taken/inner").c_str(), 0700), 0);
    EXPECT_THROW(writeFileAtomically(dir / "taken", bytes("x")), std::system_error);
    EXPECT_EQ(entryCount(dir.path()), 1);
}

TEST(PosixFileTest, PrivateDirectoryIsMadeOrTightenedButALinkIsLeftAlone) {
    TemporaryDirectory dir;
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // Made 0700 whatever the umask lets through.
    const mode_t umask = ::umask(0);
    makePrivateDirectory(dir / "new");
    EXPECT_EQ(modeOf(dir / "new"), 0700u);
    // One that an earlier run left readable to others.
    ASSERT_EQ(::mkdir((dir / "old").c_str(), 0755), 0);
    makePrivateDirectory(dir / "old");
    EXPECT_EQ(modeOf(dir / "old"), 0700u);
    ::umask(umask);

    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("elsewhere", (dir / "link").c_str()), 0);
    makePrivateDirectory(dir / "link");
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0755u);

    std::ofstream(dir / "file") << "x";
    EXPECT_THROW(makePrivateDirectory(dir / "file"), std::system_error);
    EXPECT_THROW(makePrivateDirectory(dir / "missing/inner"), std::system_error);
}

}  // namespace
}  // namespace harrowlin::agent
