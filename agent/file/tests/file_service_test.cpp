/*
 * Tests of FileService's naming, start and stop logging, listing order, path resolution and
 * behaviour when awaited from another executor. The fixture sets HOME to a folder of its own, so
 * "~" resolves there; relative paths resolve against the working directory, which tests change and
 * then restore. Listing failures surface as std::system_error carrying the platform's errno, and
 * entries whose attributes cannot be read are dropped, not reported.
 */
#include "harrowlin/file/file_service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <climits>
#include <string>
#include <thread>

#include "file_service_fixture.h"

namespace harrowlin::agent {
namespace {

TEST_F(FileServiceTest, NameStartAndStopLog) {
    EXPECT_EQ(service.name(), "file-service");
    ::testing::internal::CaptureStdout();
    // Both log lines come from the service's queue and go to stdout with the "[INFO] file:"
    // prefix.
    blockingWait(service.start());
    blockingWait(service.stop());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] file: file-service started\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] file: file-service stopped\n"));
}

// Directories come first; within each group names sort by their NFC form compared bytewise, so "A"
// precedes "a" and "." precedes "Z" and "b".
TEST_F(FileServiceTest, ListsDirectoriesFirstThenNamesInCanonicalCodePointOrder) {
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "A").c_str(), 0755), 0);
    put(dir / "b.txt", "hello");
    put(dir / "Z", "");
    put(dir / "f", "");
    put(dir / ".hidden", "12");
    put(dir / "e\xcc\x81",
        "");  // e with a combining acute: canonically U+00E9, which sorts after f
    ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);

    std::vector<Entry> expected{
        {"A", dir / "A", true, 0},  // sizes of directories are whatever the file system says
        {"a", dir / "a", true, 0},
        {".hidden", dir / ".hidden", false, 2},
        {"Z", dir / "Z", false, 0},
        {"b.txt", dir / "b.txt", false, 5},
        {"dangling", dir / "dangling", false, 7},
        {"f", dir / "f", false, 0},
        {"link", dir / "link", false, static_cast<std::int64_t>((dir / "a").size())},
        {"e\xcc\x81", dir / "e\xcc\x81", false, 0},
    };
    // The trailing slash is dropped by absolutePath, so child paths carry no doubled slash.
    std::vector<Entry> entries = list(dir.path() + "/");
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Directory sizes differ between file systems, so they are zeroed before comparing.
        if (expected[i].isDirectory) entries[i].size = 0;
        EXPECT_EQ(entries[i], expected[i]) << "entry " << i << ": " << entries[i].name;
    }
}

TEST_F(FileServiceTest, TildeListsTheHomeDirectoryAndTheLogLineShowsThePathAsGiven) {
    put(home / "x", "");
    ASSERT_EQ(::mkdir((home / "sub").c_str(), 0755), 0);
    put(home / "sub/y", "abc");
    ::testing::internal::CaptureStdout();
    // The log line records "~" as passed in, not the expanded home path.
    std::vector<Entry> entries = list("~");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(entries, (std::vector<Entry>{{"sub", home / "sub", true, entries.at(0).size},
                                           {"x", home / "x", false, 0}}));
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] file: file list: path=~ names=2 entries=2\n"));

    EXPECT_EQ(list("~/sub"), (std::vector<Entry>{{"y", home / "sub/y", false, 3}}));

    // "~name" is that user's home; an unknown user leaves the path literal.
    passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    // "~name" goes through the system's user database; an unknown user leaves the path literal,
    // which then resolves against the working directory and fails to open.
    EXPECT_EQ(list(std::string("~") + me->pw_name), list(me->pw_dir));
    EXPECT_EQ(errorOf([&] { list("~no-such-user-here/x"); }), posixError(ENOENT));
}

TEST_F(FileServiceTest, RelativePathsResolveAgainstTheWorkingDirectory) {
    ASSERT_EQ(::mkdir((dir / "rel").c_str(), 0755), 0);
    put(dir / "rel/f", "1");
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::vector<Entry> entries = list("rel");
    // An empty path resolves to the working directory itself, whose only entry is "rel".
    std::vector<Entry> cwdEntries = list("");
    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);
    EXPECT_EQ(entries, (std::vector<Entry>{{"f", dir / "rel/f", false, 1}}));
    ASSERT_EQ(cwdEntries.size(), 1u);
    EXPECT_EQ(cwdEntries[0].path, dir / "rel");
}

TEST_F(FileServiceTest, ListingFailuresAreThePlatformsAndAnEmptyDirectoryListsNothing) {
    put(dir / "file", "x");
    // opendir on a regular file fails with ENOTDIR.
    EXPECT_EQ(errorOf([&] { list(dir / "file"); }), posixError(ENOTDIR));
    try {
        list(dir / "missing");
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), posixError(ENOENT));
        // The error message names the path that failed.
        EXPECT_THAT(e.what(), ::testing::HasSubstr(dir / "missing"));
    }

    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(list(dir / "empty").empty());
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::HasSubstr(" names=0 entries=0\n"));
}

// An item whose attributes cannot be read and whose existence cannot be confirmed is left out
// without failing the listing, as one that vanished since the directory was read. Here the item's
// full path is longer than the platform allows, while the directory's is not.
TEST_F(FileServiceTest, ItemsWhoseAttributesCannotBeReadAreLeftOut) {
    std::string deep = dir.path();
    // Nested 200-character directories bring the path within 300 of PATH_MAX, so a 250-character
    // child name pushes its full path past the limit while "short" fits.
    while (deep.size() < PATH_MAX - 300) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    std::string longName(250, 'n');
    // Files are created relative to a directory descriptor because their full path could not be
    // opened.
    UniqueFd deepFd(::open(deep.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(deepFd);
    UniqueFd(::openat(deepFd.get(), longName.c_str(), O_WRONLY | O_CREAT, 0644));
    UniqueFd(::openat(deepFd.get(), "short", O_WRONLY | O_CREAT, 0644));

    ::testing::internal::CaptureStdout();
    // Both lstat and stat fail on the long path, so the entry is skipped and only "short" is kept.
    std::vector<Entry> entries = list(deep);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::HasSubstr(" names=2 entries=1\n"));
    EXPECT_EQ(entries, (std::vector<Entry>{{"short", deep + "/short", false, 0}}));

    // Removal works below the path length limit as well.
    blockingWait(service.remove(dir.path() + "/" + std::string(200, 'd')));
    EXPECT_FALSE(exists(dir.path() + "/" + std::string(200, 'd')));
}

// The dispatcher awaits the service from a coroutine of its own, handing over temporaries.
TEST_F(FileServiceTest, OperationsAreAwaitableFromAnotherExecutor) {
    std::string longName(200, 'n');
    put(dir / longName, "0123456789");
    // The coroutine runs on its own io_context; each awaited call hops to the service's queue and
    // resumes on this thread, which the thread-id check confirms.
    asio::io_context ctx;
    std::vector<Entry> entries;
    Chunk chunk;
    std::thread::id before, after;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            before = std::this_thread::get_id();
            // Arguments are taken by value into the queued lambdas, so temporaries like this one
            // may end before the work runs.
            entries = co_await service.list(dir.path() + std::string("/"));
            // Offset 2, length 3 of a 10-byte file reads "234" and ends at 5, short of 10, so eof
            // is false.
            chunk = co_await service.readChunk(dir / longName, 2, std::int64_t{3});
            // Offset 0 with isFinal replaces the file's whole contents in one step.
            co_await service.writeChunk(dir / (longName + "2"), bytes(std::string(100, 'w')), 0,
                                        true);
            after = std::this_thread::get_id();
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(before, after);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, longName);
    EXPECT_EQ(chunk, (Chunk{bytes("234"), 10, false}));
    EXPECT_EQ(readFile(dir / (longName + "2")), bytes(std::string(100, 'w')));
}

}  // namespace
}  // namespace harrowlin::agent
