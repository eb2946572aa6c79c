#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "file_service_fixture.h"

namespace harrowlin::agent {
namespace {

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

}  // namespace
}  // namespace harrowlin::agent
