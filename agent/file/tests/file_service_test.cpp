#include "harrowlin/file/file_service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::agent {
namespace {

using Bytes = FileService::Bytes;
using Entry = FileService::Entry;
using Chunk = FileService::Chunk;
using testing::TemporaryDirectory;

}  // namespace

void PrintTo(const FileService::Entry& e, std::ostream* os) {
    *os << "{" << e.name << ", " << e.path << ", " << (e.isDirectory ? "dir" : "file") << ", "
        << e.size << "}";
}

void PrintTo(const FileService::Chunk& c, std::ostream* os) {
    *os << "{\"" << std::string(c.data.begin(), c.data.end()) << "\", " << c.totalSize << ", "
        << (c.eof ? "eof" : "more") << "}";
}

namespace {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

void put(const std::string& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs op and returns the error code it throws, or no error.
template <class Op>
std::error_code errorOf(Op op) {
    try {
        op();
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

std::error_code posixError(int value) {
    return std::error_code(value, std::system_category());
}

class FileServiceTest : public ::testing::Test {
  protected:
    // Points "~" at a directory of the test's own.
    void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }

    std::vector<Entry> list(const std::string& path) { return blockingWait(service.list(path)); }

    TemporaryDirectory dir;
    TemporaryDirectory home;
    FileService service;
};

TEST_F(FileServiceTest, NameStartAndStopLog) {
    EXPECT_EQ(service.name(), "file-service");
    ::testing::internal::CaptureStdout();
    blockingWait(service.start());
    blockingWait(service.stop());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] file: file-service started\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] file: file-service stopped\n"));
}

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
    std::vector<Entry> entries = list(dir.path() + "/");
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].isDirectory) entries[i].size = 0;
        EXPECT_EQ(entries[i], expected[i]) << "entry " << i << ": " << entries[i].name;
    }
}

TEST_F(FileServiceTest, TildeListsTheHomeDirectoryAndTheLogLineShowsThePathAsGiven) {
    put(home / "x", "");
    ASSERT_EQ(::mkdir((home / "sub").c_str(), 0755), 0);
    put(home / "sub/y", "abc");
    ::testing::internal::CaptureStdout();
    std::vector<Entry> entries = list("~");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(entries, (std::vector<Entry>{{"sub", home / "sub", true, entries.at(0).size},
                                           {"x", home / "x", false, 0}}));
    EXPECT_THAT(out, ::testing::HasSubstr("[INFO] file: file list: path=~ names=2 entries=2\n"));

    EXPECT_EQ(list("~/sub"), (std::vector<Entry>{{"y", home / "sub/y", false, 3}}));

    // "~name" is that user's home; an unknown user leaves the path literal.
    passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(list(std::string("~") + me->pw_name), list(me->pw_dir));
    EXPECT_EQ(errorOf([&] { list("~no-such-user-here/x"); }), posixError(ENOENT));
}

TEST_F(FileServiceTest, RelativePathsResolveAgainstTheWorkingDirectory) {
    ASSERT_EQ(::mkdir((dir / "rel").c_str(), 0755), 0);
    put(dir / "rel/f", "1");
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::vector<Entry> entries = list("rel");
    std::vector<Entry> cwdEntries = list("");
    ASSERT_EQ(::chdir(previous), 0);
    std::free(previous);
    EXPECT_EQ(entries, (std::vector<Entry>{{"f", dir / "rel/f", false, 1}}));
    ASSERT_EQ(cwdEntries.size(), 1u);
    EXPECT_EQ(cwdEntries[0].path, dir / "rel");
}

TEST_F(FileServiceTest, ListingFailuresAreThePlatformsAndAnEmptyDirectoryListsNothing) {
    put(dir / "file", "x");
    EXPECT_EQ(errorOf([&] { list(dir / "file"); }), posixError(ENOTDIR));
    try {
        list(dir / "missing");
        FAIL() << "expected a failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), posixError(ENOENT));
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
    while (deep.size() < PATH_MAX - 300) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    std::string longName(250, 'n');
    UniqueFd deepFd(::open(deep.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(deepFd);
    UniqueFd(::openat(deepFd.get(), longName.c_str(), O_WRONLY | O_CREAT, 0644));
    UniqueFd(::openat(deepFd.get(), "short", O_WRONLY | O_CREAT, 0644));

    ::testing::internal::CaptureStdout();
    std::vector<Entry> entries = list(deep);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::HasSubstr(" names=2 entries=1\n"));
    EXPECT_EQ(entries, (std::vector<Entry>{{"short", deep + "/short", false, 0}}));

    // Removal works below the path length limit as well.
    blockingWait(service.remove(dir.path() + "/" + std::string(200, 'd')));
    EXPECT_FALSE(exists(dir.path() + "/" + std::string(200, 'd')));
}

TEST_F(FileServiceTest, MoveAndRemoveTakeTheTildeLiterally) {
    put(home / "x", "home's");
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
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
    EXPECT_EQ(errorOf([&] { blockingWait(service.move(dir / "a", dir / "b")); }),
              posixError(EEXIST));
    EXPECT_EQ(readFile(dir / "a"), bytes("a"));
    EXPECT_EQ(readFile(dir / "b"), bytes("b"));
    EXPECT_EQ(errorOf([&] { blockingWait(service.move(dir / "missing", dir / "c")); }),
              posixError(ENOENT));

    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    put(dir / "d/inner", "i");
    blockingWait(service.move(dir / "d", dir / "e"));
    EXPECT_FALSE(exists(dir / "d"));
    EXPECT_EQ(readFile(dir / "e/inner"), bytes("i"));
}

TEST_F(FileServiceTest, MoveAcrossFileSystemsCopiesTheTreeThenRemovesTheOriginal) {
    struct stat here {
    }, shm{};
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    }
    char shmTemplate[] = "/dev/shm/harrowlin-test-XXXXXX";
    ASSERT_NE(::mkdtemp(shmTemplate), nullptr);
    std::string other = shmTemplate;

    std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0750), 0);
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
    EXPECT_EQ(::readlink((other + "/tree/link").c_str(), target, sizeof target - 1), 9);
    EXPECT_STREQ(target, "sub/small");
    struct stat st {};
    ASSERT_EQ(::stat((other + "/tree").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(::stat((other + "/tree/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Back again onto an existing name: refused, both sides intact.
    put(dir / "taken", "t");
    EXPECT_EQ(
        errorOf([&] { blockingWait(service.move(other + "/tree/sub/small", dir / "taken")); }),
        posixError(EEXIST));
    EXPECT_TRUE(exists(other + "/tree/sub/small"));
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
    ASSERT_EQ(::mkdir((tree + "/deep/er").c_str(), 0500), 0);  // not writable: still removable
    put(tree + "/deep/f", "f");
    ASSERT_EQ(::symlink(keep.c_str(), (tree + "/deep/to-keep").c_str()), 0);

    blockingWait(service.remove(tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(keep + "/precious"), bytes("p"));

    ASSERT_EQ(::symlink(keep.c_str(), (dir / "link").c_str()), 0);
    blockingWait(service.remove(dir / "link"));
    EXPECT_FALSE(exists(dir / "link"));
    EXPECT_TRUE(exists(keep + "/precious"));

    EXPECT_EQ(errorOf([&] { blockingWait(service.remove(dir / "missing")); }), posixError(ENOENT));
}

TEST_F(FileServiceTest, ReadChunkFollowsTheEofRule) {
    put(dir / "ten", "0123456789");
    put(dir / "empty", "");
    ASSERT_EQ(::symlink((dir / "ten").c_str(), (dir / "link").c_str()), 0);
    struct Case {
        std::string file;
        std::int64_t offset;
        std::optional<std::int64_t> length;
        Chunk expected;
    };
    const Case cases[] = {
        {"ten", 4, 3, {bytes("456"), 10, false}},
        {"ten", 8, 3, {bytes("89"), 10, true}},
        {"ten", 20, 3, {{}, 10, true}},
        {"ten", 0, std::nullopt, {bytes("0123456789"), 10, true}},
        {"ten", -5, std::nullopt, {bytes("0123456789"), 10, true}},
        {"ten", -5, 2, {bytes("01"), 10, false}},
        {"ten", 3, -1, {{}, 10, false}},
        {"ten", 7, 3, {bytes("789"), 10, true}},
        {"ten", 7, std::int64_t{1} << 40, {bytes("789"), 10, true}},
        {"empty", 0, std::nullopt, {{}, 0, true}},
        {"empty", 0, 100, {{}, 0, true}},
        {"link",
         6,
         std::nullopt,
         {bytes("6789"), 10, true}},  // the linked file's size, not the link's
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blockingWait(service.readChunk(dir / c.file, c.offset, c.length)), c.expected)
            << c.file << " offset " << c.offset << " length " << c.length.value_or(-99);
    }
    put(home / "h", "home");
    EXPECT_EQ(blockingWait(service.readChunk("~/h", 1, std::nullopt)),
              (Chunk{bytes("ome"), 4, true}));
    EXPECT_EQ(errorOf([&] { blockingWait(service.readChunk(dir / "missing", 0, 1)); }),
              posixError(ENOENT));
    EXPECT_EQ(errorOf([&] { blockingWait(service.readChunk(dir.path(), 0, 1)); }),
              posixError(EISDIR));
}

TEST_F(FileServiceTest, WriteChunkSequences) {
    std::string path = dir / "upload";
    blockingWait(service.writeChunk(path, bytes("first-"), 0, false));
    EXPECT_EQ(readFile(path), bytes("first-"));
    blockingWait(service.writeChunk(path, bytes("last"), 6, true));
    EXPECT_EQ(readFile(path), bytes("first-last"));

    // A final piece cuts what an older, longer file held beyond it.
    put(path, "0123456789");
    blockingWait(service.writeChunk(path, bytes("ab"), 4, true));
    EXPECT_EQ(readFile(path), bytes("0123ab"));
    // A middle piece leaves the rest alone; a piece beyond the end leaves zeros in between.
    blockingWait(service.writeChunk(path, bytes("X"), 1, false));
    EXPECT_EQ(readFile(path), bytes("0X23ab"));
    blockingWait(service.writeChunk(path, bytes("Z"), 8, false));
    EXPECT_EQ(readFile(path), bytes(std::string("0X23ab\0\0Z", 9)));

    // A first piece replaces the whole file, in place when more follows, atomically when it is the
    // last.
    blockingWait(service.writeChunk(path, bytes("new"), 0, false));
    EXPECT_EQ(readFile(path), bytes("new"));
    blockingWait(service.writeChunk(path, bytes("whole"), 0, true));
    EXPECT_EQ(readFile(path), bytes("whole"));
    blockingWait(service.writeChunk("~/up", bytes("h"), 0, true));
    EXPECT_EQ(readFile(home / "up"), bytes("h"));

    // Later pieces need the file; negative offsets are refused. Neither creates anything.
    EXPECT_EQ(
        errorOf([&] { blockingWait(service.writeChunk(dir / "missing", bytes("x"), 5, true)); }),
        posixError(ENOENT));
    EXPECT_THROW(blockingWait(service.writeChunk(dir / "negative", bytes("x"), -1, true)),
                 std::invalid_argument);
    EXPECT_THROW(blockingWait(service.writeChunk(path, bytes("x"), -1, false)),
                 std::invalid_argument);
    EXPECT_FALSE(exists(dir / "missing"));
    EXPECT_FALSE(exists(dir / "negative"));
    EXPECT_EQ(readFile(path), bytes("whole"));
    EXPECT_EQ(
        errorOf([&] { blockingWait(service.writeChunk(dir / "no-dir/f", bytes("x"), 0, false)); }),
        posixError(ENOENT));
}

TEST_F(FileServiceTest, ReadAndWriteWholeFiles) {
    blockingWait(service.write("~/whole", bytes("contents")));
    EXPECT_EQ(blockingWait(service.read("~/whole")), bytes("contents"));
    blockingWait(service.write(home / "whole", {}));
    EXPECT_EQ(blockingWait(service.read(home / "whole")), Bytes{});
    EXPECT_EQ(errorOf([&] { blockingWait(service.read(dir / "missing")); }), posixError(ENOENT));
    EXPECT_EQ(errorOf([&] { blockingWait(service.write(dir / "no-dir/f", bytes("x"))); }),
              posixError(ENOENT));
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The message of the std::system_error that op throws, with its code; empty when it throws none.
template <class Op>
std::pair<std::error_code, std::string> failureOf(Op op) {
    try {
        op();
    } catch (const std::system_error& e) {
        return {e.code(), e.what()};
    }
    return {};
}

// Runs op, which touches the FIFO at fifo and must not block on it. Should it block (opening a
// FIFO without a peer, or reading one whose writer is silent), the FIFO's other end is opened and
// closed again until op returns, so that the test fails instead of hanging.
template <class Op>
std::pair<std::error_code, std::string> failureWithoutBlocking(const std::string& fifo, Op op) {
    using namespace std::chrono_literals;
    auto result = std::async(std::launch::async, [&] { return failureOf(op); });
    if (result.wait_for(5s) == std::future_status::timeout) {
        ADD_FAILURE() << "blocked on " << fifo;
        while (result.wait_for(100ms) == std::future_status::timeout) {
            UniqueFd peer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
            std::this_thread::sleep_for(100ms);
        }
    }
    return result.get();
}

// Nothing but a regular file is read or written: FIFOs (with or without a peer), devices and
// directories are refused at once with an error that names them, and nothing is written to them
// or put in their place.
TEST_F(FileServiceTest, ReadsAndWritesRefuseAnythingButARegularFileWithoutBlocking) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), (dir / "link-to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "link-to-null").c_str()), 0);
    using Operation = std::function<void(const std::string&)>;
    struct Named {
        const char* name;
        Operation op;
        bool replaces;  // would put a new file in the path's place: never tried on a real device
    };
    const Named operations[] = {
        {"readChunk",
         [&](const std::string& p) { blockingWait(service.readChunk(p, 0, std::int64_t{16})); },
         false},
        {"readChunk unbounded",
         [&](const std::string& p) { blockingWait(service.readChunk(p, 2, std::nullopt)); }, false},
        {"read", [&](const std::string& p) { blockingWait(service.read(p)); }, false},
        {"first piece",
         [&](const std::string& p) {
             blockingWait(service.writeChunk(p, bytes("data"), 0, false));
         },
         false},
        {"later piece",
         [&](const std::string& p) { blockingWait(service.writeChunk(p, bytes("data"), 3, true)); },
         false},
        {"single piece",
         [&](const std::string& p) { blockingWait(service.writeChunk(p, bytes("data"), 0, true)); },
         true},
        {"write", [&](const std::string& p) { blockingWait(service.write(p, bytes("data"))); },
         true},
    };
    struct Target {
        std::string path;
        std::string kind;  // in the message
        int error;
        bool device;
    };
    const Target targets[] = {
        {fifo, "a FIFO, not a regular file", ENOTSUP, false},
        {dir / "link-to-fifo", "a FIFO, not a regular file", ENOTSUP, false},
        {"/dev/zero", "a character device, not a regular file", ENOTSUP, true},
        {"/dev/null", "a character device, not a regular file", ENOTSUP, true},
        {dir / "link-to-null", "a character device, not a regular file", ENOTSUP, true},
        {dir / "folder", std::strerror(EISDIR), EISDIR, false},
    };
    for (const Target& target : targets) {
        for (const Named& operation : operations) {
            if (operation.replaces && target.device) continue;
            SCOPED_TRACE(target.path + " " + operation.name);
            auto [code, message] = failureWithoutBlocking(fifo, [&] { operation.op(target.path); });
            EXPECT_EQ(code, posixError(target.error));
            EXPECT_THAT(message, ::testing::HasSubstr(target.path));
            EXPECT_THAT(message, ::testing::HasSubstr(target.kind));
        }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is still there";
    EXPECT_TRUE(isLink(dir / "link-to-fifo"));
    EXPECT_TRUE(isLink(dir / "link-to-null"));
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // With a peer at the other end: a writer that never writes does not hold a download, and a
    // reader gets nothing of an upload (nor could a reader that goes away kill the agent).
    {
        UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        ASSERT_TRUE(writer);
        EXPECT_EQ(failureWithoutBlocking(
                      fifo, [&] { blockingWait(service.readChunk(fifo, 0, std::nullopt)); })
                      .first,
                  posixError(ENOTSUP));
    }
    {
        UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_TRUE(reader);
        UniqueFd silentWriter(
            ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // so an empty FIFO is no end
        ASSERT_TRUE(silentWriter);
        for (bool isFinal : {false, true}) {
            EXPECT_EQ(
                failureWithoutBlocking(
                    fifo, [&] { blockingWait(service.writeChunk(fifo, bytes("x"), 0, isFinal)); })
                    .first,
                posixError(ENOTSUP));
        }
        char byte;
        EXPECT_EQ(::read(reader.get(), &byte, 1), -1);
        EXPECT_EQ(errno, EAGAIN) << "nothing reached the reader";
    }
}

// One reply carries at most 64 MiB: a longer or unbounded request returns the first 64 MiB with
// eof false, and the next request goes on from there.
TEST_F(FileServiceTest, OneChunkCarriesAtMost64MiB) {
    constexpr std::int64_t limit = std::int64_t{64} << 20;
    static_assert(FileService::kMaxChunkBytes == limit);
    const std::string path = dir / "large";
    const std::int64_t size = limit + (3 << 20);
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);  // sparse: zeros but for the marks below
        for (std::int64_t at : {std::int64_t{0}, limit - 1, limit, limit + 9, size - 1}) {
            const char mark = static_cast<char>('a' + at % 26);
            ASSERT_EQ(::pwrite(fd.get(), &mark, 1, at), 1);
        }
    }
    auto markAt = [](std::int64_t at) { return static_cast<std::uint8_t>('a' + at % 26); };
    struct Case {
        std::int64_t offset;
        std::optional<std::int64_t> length;
        std::int64_t expectedSize;
        bool eof;
    };
    const Case cases[] = {
        {0, std::nullopt, limit, false},
        {0, limit + 1, limit, false},
        {0, std::int64_t{1} << 40, limit, false},
        {0, limit, limit, false},
        {9, std::nullopt, limit, false},
        {limit, std::nullopt, 3 << 20, true},  // the rest, carried on from the first chunk
        {size - limit, std::nullopt, limit, true},
        {size - limit + 1, std::nullopt, limit - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.length.value_or(-1)));
        Chunk chunk = blockingWait(service.readChunk(path, c.offset, c.length));
        ASSERT_EQ(static_cast<std::int64_t>(chunk.data.size()), c.expectedSize);
        EXPECT_EQ(chunk.totalSize, size);
        EXPECT_EQ(chunk.eof, c.eof);
        for (std::int64_t at : {std::int64_t{0}, limit - 1, limit, limit + 9, size - 1}) {
            if (at >= c.offset && at < c.offset + c.expectedSize) {
                EXPECT_EQ(chunk.data[static_cast<std::size_t>(at - c.offset)], markAt(at)) << at;
            }
        }
    }
}

// The umask in force while a test runs; restored afterwards.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

TEST_F(FileServiceTest, UploadsKeepTheModeOfWhatTheyReplace) {
    ScopedUmask umask(022);
    using Upload = std::function<void(const std::string&, const std::string&)>;
    struct Named {
        const char* name;
        Upload upload;
    };
    const Named uploads[] = {
        {"single piece",
         [&](const std::string& p, const std::string& d) {
             blockingWait(service.writeChunk(p, bytes(d), 0, true));
         }},
        {"write", [&](const std::string& p,
                      const std::string& d) { blockingWait(service.write(p, bytes(d))); }},
        {"chunked",
         [&](const std::string& p, const std::string& d) {
             blockingWait(service.writeChunk(p, bytes(d.substr(0, 2)), 0, false));
             blockingWait(service.writeChunk(p, bytes(d.substr(2)), 2, true));
         }},
    };
    for (const Named& upload : uploads) {
        for (mode_t mode : {0600, 0755, 0700, 0640, 0666, 0444}) {
            if (!(mode & S_IWUSR) && ::geteuid() != 0) continue;  // not writable by its owner
            SCOPED_TRACE(std::string(upload.name) + " " + std::to_string(mode));
            const std::string path = dir / "kept";
            put(path, "old contents, longer than the new");
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            upload.upload(path, "new contents");
            EXPECT_EQ(readFile(path), bytes("new contents"));
            EXPECT_EQ(modeOf(path), mode);
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        // A new file is made as any other: 0666 less the umask.
        const std::string fresh = dir / "fresh";
        upload.upload(fresh, "fresh");
        EXPECT_EQ(modeOf(fresh), 0644u) << upload.name;
        ASSERT_EQ(::unlink(fresh.c_str()), 0);
    }

    // Set-id bits are not handed on to new contents.
    const std::string setuid = dir / "setuid";
    put(setuid, "old");
    ASSERT_EQ(::chmod(setuid.c_str(), 04755), 0);
    blockingWait(service.writeChunk(setuid, bytes("new"), 0, true));
    EXPECT_EQ(modeOf(setuid), 0755u);

    // An agent that may give files away keeps their owner and group too.
    if (::geteuid() == 0) {
        const std::string owned = dir / "owned";
        put(owned, "old");
        ASSERT_EQ(::chown(owned.c_str(), 4321, 4322), 0);
        blockingWait(service.writeChunk(owned, bytes("new"), 0, true));
        struct stat st {};
        ASSERT_EQ(::stat(owned.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
}

// An upload through a symbolic link, or a chain of them, replaces the linked file (atomically, as
// any single-piece upload) and leaves the links as they are; a dangling link gets its file.
TEST_F(FileServiceTest, UploadsWriteThroughSymbolicLinks) {
    ScopedUmask umask(022);
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "links").c_str(), 0755), 0);
    const std::string target = dir / "real/target";
    put(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("../real/target", (dir / "links/relative").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "links/relative").c_str(), (dir / "chain").c_str()), 0);

    for (const std::string& link : {dir / "links/relative", dir / "chain"}) {
        SCOPED_TRACE(link);
        struct stat before {
        }, after{};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        blockingWait(service.writeChunk(link, bytes("through " + link), 0, true));
        EXPECT_TRUE(isLink(link));
        EXPECT_TRUE(isLink(dir / "links/relative"));
        EXPECT_EQ(readFile(target), bytes("through " + link));
        EXPECT_EQ(modeOf(target), 0600u);
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced whole, not rewritten in place";
    }
    EXPECT_EQ(blockingWait(service.read(dir / "chain")), bytes("through " + (dir / "chain")));

    blockingWait(service.write(dir / "chain", bytes("whole")));
    EXPECT_TRUE(isLink(dir / "chain"));
    EXPECT_EQ(readFile(target), bytes("whole"));
    blockingWait(service.writeChunk(dir / "chain", bytes("pie"), 0, false));
    blockingWait(service.writeChunk(dir / "chain", bytes("ces"), 3, true));
    EXPECT_TRUE(isLink(dir / "chain"));
    EXPECT_EQ(readFile(target), bytes("pieces"));
    EXPECT_EQ(modeOf(target), 0600u);

    ASSERT_EQ(::symlink("real/made-by-upload", (dir / "dangling").c_str()), 0);
    blockingWait(service.writeChunk(dir / "dangling", bytes("made"), 0, true));
    EXPECT_TRUE(isLink(dir / "dangling"));
    EXPECT_EQ(readFile(dir / "real/made-by-upload"), bytes("made"));
    EXPECT_EQ(modeOf(dir / "real/made-by-upload"), 0644u);

    ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);
    EXPECT_EQ(
        errorOf([&] { blockingWait(service.writeChunk(dir / "loop-a", bytes("x"), 0, true)); }),
        posixError(ELOOP));
    EXPECT_TRUE(isLink(dir / "loop-a"));
}

// The dispatcher awaits the service from a coroutine of its own, handing over temporaries.
TEST_F(FileServiceTest, OperationsAreAwaitableFromAnotherExecutor) {
    std::string longName(200, 'n');
    put(dir / longName, "0123456789");
    asio::io_context ctx;
    std::vector<Entry> entries;
    Chunk chunk;
    std::thread::id before, after;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            before = std::this_thread::get_id();
            entries = co_await service.list(dir.path() + std::string("/"));
            chunk = co_await service.readChunk(dir / longName, 2, std::int64_t{3});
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
