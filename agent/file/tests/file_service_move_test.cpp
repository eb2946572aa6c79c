/*
 * Tests of FileService's move and remove, run through blockingWait against the fixture's own
 * folder and home. Neither operation resolves its paths, so "~" names a real directory entry and
 * relative paths go straight to the system. Move is checked refusing an existing destination,
 * renaming whole directories, and falling back to copy-then-remove across file systems. Remove is
 * checked deleting trees depth first without following any symbolic link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_service_fixture.h"

namespace harrowlin::agent {
namespace {

TEST_F(FileServiceTest, MoveAndRemoveTakeTheTildeLiterally) {
    put(home / "x", "home's");
    // The working directory changes so that "~/x" is relative to the test folder; results go into
    // bools and are checked only after it is restored.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // A real directory called "~": a move that expanded the tilde would touch home's x instead,
    // which the last check guards.
    ASSERT_EQ(::mkdir("~", 0755), 0);
    put("~/x", "literal");
    blockingWait(service.move("~/x", "~/y"));
    bool movedLiterally = exists(dir / "~/y") && !exists(dir / "~/x");
    blockingWait(service.remove("~/y"));
    bool removedLiterally = !exists(dir / "~/y");
    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);
    EXPECT_TRUE(movedLiterally);
    EXPECT_TRUE(removedLiterally);
    EXPECT_EQ(readFile(home / "x"), bytes("home's"));
}

TEST_F(FileServiceTest, MoveRefusesAnExistingDestinationAndMovesDirectories) {
    put(dir / "a", "a");
    put(dir / "b", "b");
    // renameat2 with RENAME_NOREPLACE refuses the existing name, and neither file's contents
    // change.
    EXPECT_EQ(errorOf([&] { blockingWait(service.move(dir / "a", dir / "b")); }),
              posixError(EEXIST));
    EXPECT_EQ(readFile(dir / "a"), bytes("a"));
    EXPECT_EQ(readFile(dir / "b"), bytes("b"));
    EXPECT_EQ(errorOf([&] { blockingWait(service.move(dir / "missing", dir / "c")); }),
              posixError(ENOENT));

    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    put(dir / "d/inner", "i");
    // Same file system, so one rename carries the directory and its contents.
    blockingWait(service.move(dir / "d", dir / "e"));
    EXPECT_FALSE(exists(dir / "d"));
    EXPECT_EQ(readFile(dir / "e/inner"), bytes("i"));
}

TEST_F(FileServiceTest, MoveAcrossFileSystemsCopiesTheTreeThenRemovesTheOriginal) {
    struct stat here {
    }, shm{};
    // Only a destination on another device makes rename fail with EXDEV, which is the path through
    // copyItem and removeItem.
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
    char shmTemplate[] = "/dev/shm/harrowlin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shmTemplate), nullptr);
    std::string other = shmTemplate;

    std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0750), 0);
    // Three MiB, more than the 1 MiB copy buffer, so copyFileContents loops over several reads.
    put(tree + "/data", std::string(3 << 20, 'q'));
    ASSERT_EQ(::chmod((tree + "/data").c_str(), 0640), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
    put(tree + "/sub/small", "s");
    ASSERT_EQ(::symlink("sub/small", (tree + "/link").c_str()), 0);

    blockingWait(service.move(tree, other + "/tree"));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(other + "/tree/data"), bytes(std::string(3 << 20, 'q')));
    EXPECT_EQ(readFile(other + "/tree/sub/small"), bytes("s"));
    char target[64] = {};
    // 9 is the length of "sub/small": the link is recreated with its own relative target, not
    // followed.
    EXPECT_EQ(::readlink((other + "/tree/link").c_str(), target, sizeof target - 1), 9);
    EXPECT_STREQ(target, "sub/small");
    struct stat st {};
    ASSERT_EQ(::stat((other + "/tree").c_str(), &st), 0);
    // The directory is made with owner rwx added while it fills, then chmod puts back the source's
    // 0750.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((other + "/tree/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Back again onto an existing name: refused, both sides intact.
    put(dir / "taken", "t");
    // Across file systems the destination is checked before anything is copied, so the source
    // stays where it is.
    EXPECT_EQ(
        errorOf([&] { blockingWait(service.move(other + "/tree/sub/small", dir / "taken")); }),
        posixError(EEXIST));
    EXPECT_TRUE(exists(other + "/tree/sub/small"));
    // Removes the temporary directory in /dev/shm, which the fixture does not clean up.
    blockingWait(service.remove(other));
    EXPECT_FALSE(exists(other));
}

TEST_F(FileServiceTest, RemoveTakesDirectoriesWithTheirContentsAndNeverFollowsLinks) {
    std::string keep = dir / "keep";
    ASSERT_EQ(::mkdir(keep.c_str(), 0755), 0);
    put(keep + "/precious", "p");
    std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/deep").c_str(), 0755), 0);
    // Removing this empty directory needs write permission on its parent, not on itself.
    ASSERT_EQ(::mkdir((tree + "/deep/er").c_str(), 0500), 0);  // not writable: still removable
    put(tree + "/deep/f", "f");
    // A link inside the tree is unlinked, never entered, so the directory it points at keeps its
    // file.
    ASSERT_EQ(::symlink(keep.c_str(), (tree + "/deep/to-keep").c_str()), 0);

    blockingWait(service.remove(tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(keep + "/precious"), bytes("p"));

    ASSERT_EQ(::symlink(keep.c_str(), (dir / "link").c_str()), 0);
    blockingWait(service.remove(dir / "link"));
    EXPECT_FALSE(exists(dir / "link"));
    EXPECT_TRUE(exists(keep + "/precious"));

    // The first fstatat fails, so the error carries the platform's ENOENT.
    EXPECT_EQ(errorOf([&] { blockingWait(service.remove(dir / "missing")); }), posixError(ENOENT));
}

}  // namespace
}  // namespace harrowlin::agent
