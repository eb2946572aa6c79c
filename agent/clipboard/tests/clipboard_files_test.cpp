/*
 * Tests the clipboard_files helpers: where pasted files are stored and under what name, how whole
 * files are read back within a size limit, and how file URIs and file lists map to paths. The
 * fixture points TMPDIR at a fresh temporary directory and unsets XDG_RUNTIME_DIR in SetUp. The
 * helpers read the environment, so every fixture test lands in a folder whose path the test can
 * compute itself. TearDown ends the two overrides in the reverse of the order SetUp made them.
 */
#include "harrowlin/clipboard/clipboard_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::agent {
namespace {

namespace fs = std::filesystem;

// Copies the characters of a string into a byte vector, so that expected contents can be compared
// with what the helpers return.
protocol::Bytes bytes(std::string_view s) {
    return protocol::Bytes(s.begin(), s.end());
}

using harrowlin::testing::ScopedEnvironmentVariable;

// One mebibyte (1 << 20 = 1048576 bytes) is the read limit used throughout; the big-file test
// writes exactly this many bytes and then one more.
constexpr std::size_t kLimit = 1 << 20;

// Points TMPDIR at a fresh directory for the test's lifetime, with no runtime directory.
class ClipboardFilesTest : public ::testing::Test {
  protected:
    // Without a runtime directory the expected folder is TMPDIR/harrowlin-clipboard-<effective
    // uid>, e.g. .../harrowlin-clipboard-1000 for uid 1000, so users who share one temporary
    // directory get different folders.
    void SetUp() override {
        tmp_ = directory_.path();
        tmpdir_.emplace("TMPDIR", tmp_.string());
        // Unsetting the runtime directory forces the temporary-directory fallback that folder_
        // describes.
        runtimeDir_.emplace("XDG_RUNTIME_DIR", std::nullopt);
        folder_ = tmp_ / ("harrowlin-clipboard-" + std::to_string(::geteuid()));
    }
    void TearDown() override {
        runtimeDir_.reset();
        tmpdir_.reset();
    }

    harrowlin::testing::TemporaryDirectory directory_;
    fs::path tmp_;
    fs::path folder_;
    // These are optional so that SetUp can create them once the directory path is known and
    // TearDown can end them explicitly.
    std::optional<ScopedEnvironmentVariable> tmpdir_, runtimeDir_;
};

// Each case pairs a clipboard name with the name it is stored under. Only the last path component
// survives, and names that leave nothing usable (empty, dot components, only slashes) fall back to
// pasted-file. Several cases share pasted-file, so each save replaces the previous one, and the
// read-back must match the latest contents.
TEST_F(ClipboardFilesTest, NamesLandInTheFolderUnderTheirLastComponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report.pdf"},
        {"", "pasted-file"},
        {"a/b.txt", "b.txt"},
        {"..", "pasted-file"},
        {"a/..", "pasted-file"},
        {"./.", "pasted-file"},
        {"dir/", "dir"},
        {"///", "pasted-file"},
        {"/etc/passwd", "passwd"},
    };
    EXPECT_EQ(clipboard_files::folder(), folder_);
    for (const auto& [name, stored] : cases) {
        EXPECT_EQ(clipboard_files::storedName(name), stored) << name;
        const auto path = clipboard_files::save(name, bytes(name));
        ASSERT_TRUE(path) << name;
        EXPECT_EQ(*path, folder_ / stored);
        EXPECT_EQ(clipboard_files::readWhole(*path, kLimit), bytes(name)) << name;
    }
    // The saves created the folder, and it must be private to its owner: mode 0700.
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With an absolute XDG_RUNTIME_DIR the folder is harrowlin-clipboard directly inside it, with no
// uid suffix, and is also created with mode 0700. Relative and empty values fall back to the
// temporary folder.
TEST_F(ClipboardFilesTest, TheFolderIsInTheRuntimeDirectoryWhenThereIsOne) {
    const auto runtime = tmp_ / "run-user";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    {
        ScopedEnvironmentVariable set("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(clipboard_files::folder(), runtime / "harrowlin-clipboard");
        EXPECT_EQ(clipboard_files::save("a.txt", bytes("in the runtime directory")),
                  runtime / "harrowlin-clipboard" / "a.txt");
        struct stat st {};
        ASSERT_EQ(::stat((runtime / "harrowlin-clipboard").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        // A relative value is no runtime directory: the temporary directory serves.
        ScopedEnvironmentVariable set("XDG_RUNTIME_DIR", "run-user");
        EXPECT_EQ(clipboard_files::folder(), folder_);
    }
    {
        ScopedEnvironmentVariable set("XDG_RUNTIME_DIR", "");
        EXPECT_EQ(clipboard_files::folder(), folder_);
    }
}

// A symbolic link or FIFO at the file's path, or a symbolic link in place of the folder itself,
// must make save fail without writing to the link's target.
TEST_F(ClipboardFilesTest, ALinkInPlaceOfTheFileOrTheFolderIsNotFollowed) {
    const auto victim = tmp_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_directory(folder_);
    fs::create_symlink(victim, folder_ / "note.txt");
    EXPECT_FALSE(clipboard_files::save("note.txt", bytes("overwritten")));

    // A FIFO in place of the file: refused at once rather than waiting for a reader.
    ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(clipboard_files::save("pipe", bytes("never read")));

    // The folder is replaced by a link to another directory; the save must fail and must not
    // create the file there.
    fs::remove_all(folder_);
    fs::create_directory(tmp_ / "elsewhere");
    fs::create_directory_symlink(tmp_ / "elsewhere", folder_);
    EXPECT_FALSE(clipboard_files::save("note.txt", bytes("overwritten")));
    EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "note.txt"));
    // The victim that the first link pointed to still holds its original contents.
    EXPECT_EQ(clipboard_files::readWhole(victim, kLimit), bytes("keep"));
}

// Directories, missing paths and device files such as /dev/zero are refused, and an empty regular
// file gives zero bytes. A file of exactly kLimit bytes is accepted, but one of kLimit + 1 bytes
// is not.
TEST_F(ClipboardFilesTest, ReadWholeReadsOnlyRegularFilesWithinTheLimit) {
    EXPECT_FALSE(clipboard_files::readWhole(tmp_, kLimit));
    EXPECT_FALSE(clipboard_files::readWhole(tmp_ / "missing", kLimit));
    EXPECT_FALSE(clipboard_files::readWhole("/dev/zero", kLimit));
    std::ofstream(tmp_ / "empty");
    EXPECT_EQ(clipboard_files::readWhole(tmp_ / "empty", kLimit), protocol::Bytes{});

    const auto big = tmp_ / "big";
    std::ofstream(big) << std::string(kLimit, 'x');
    EXPECT_EQ(clipboard_files::readWhole(big, kLimit)->size(), kLimit);
    // Appending one byte makes the file 1048577 bytes long, one over the limit.
    std::ofstream(big, std::ios::app) << 'y';
    EXPECT_FALSE(clipboard_files::readWhole(big, kLimit));
}

// Opening a FIFO for reading normally blocks until a writer appears. The read runs on another
// thread, so a blocking helper shows up as a five-second timeout rather than a hung test.
TEST_F(ClipboardFilesTest, ReadWholeOfAFifoReturnsAtOnce) {
    const auto fifo = tmp_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read =
        std::async(std::launch::async, [&] { return clipboard_files::readWhole(fifo, kLimit); });
    const bool returned = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        // Give the reader its writer and end of file, so that the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "reading a FIFO waited for a writer";
    // get waits for the thread, which has returned by now, either on its own or once the writer
    // was opened and closed.
    EXPECT_FALSE(read.get());
}

// Spaces, non-ASCII bytes and the characters #, ? and % are percent-encoded, é as its two UTF-8
// bytes %C3%A9, and decoding gives back the same path. Only an empty host or localhost is
// accepted.
TEST(ClipboardFileUriTest, RoundTripsAndRefusesOtherUris) {
    const fs::path path = "/tmp/a b/ré#?%.txt";
    const auto uri = clipboard_files::fileUri(path);
    EXPECT_EQ(uri, "file:///tmp/a%20b/r%C3%A9%23%3F%25.txt");
    EXPECT_EQ(clipboard_files::pathOfFileUri(uri), path);
    EXPECT_EQ(clipboard_files::pathOfFileUri("file://localhost/x/y"), fs::path("/x/y"));
    EXPECT_FALSE(clipboard_files::pathOfFileUri("https://example.com/x"));
    EXPECT_FALSE(clipboard_files::pathOfFileUri("file://otherhost/x"));
    EXPECT_FALSE(clipboard_files::pathOfFileUri("not a uri"));
    // A NUL byte would cut the path short where the file is opened: another file than named.
    EXPECT_FALSE(clipboard_files::pathOfFileUri("file:///etc/passwd%00.png"));
}

// Lines may end in CRLF or LF. Comments, blank lines, non-file URIs, other hosts and relative file
// URIs are skipped, and the first usable path wins. With withOperation the first line is an
// operation word and is never taken as a file.
TEST(ClipboardFileUriTest, FirstFilePathOfAFileList) {
    struct Case {
        std::string list;
        bool withOperation;
        std::optional<fs::path> path;
    };
    const Case cases[] = {
        {"file:///a/b\r\n", false, "/a/b"},
        {"# comment\r\n\r\nhttps://x/y\nfile:///first\nfile:///second", false, "/first"},
        {"copy\nfile:///c%20d", true, "/c d"},
        // The operation line is no file, even when it looks like one.
        {"file:///operation\nfile:///file", true, "/file"},
        {"file:///operation", true, std::nullopt},
        {"file://otherhost/x\nfile:relative\n", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clipboard_files::firstFilePath(c.list, c.withOperation), c.path) << c.list;
}

}  // namespace
}  // namespace harrowlin::agent
