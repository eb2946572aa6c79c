#include "harrowlin/clipboard/clipboard_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace harrowlin::agent {
namespace {

namespace fs = std::filesystem;

protocol::Bytes bytes(std::string_view s) {
    return protocol::Bytes(s.begin(), s.end());
}

// Points TMPDIR at a fresh directory for the test's lifetime.
class ClipboardFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) oldTmp_ = old;
        char pattern[] = "/tmp/clipboard-files-XXXXXX";
        tmp_ = ::mkdtemp(pattern);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        if (oldTmp_)
            ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(tmp_);
    }

    fs::path tmp_;
    std::optional<std::string> oldTmp_;
};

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
    EXPECT_EQ(clipboard_files::folder(), tmp_ / "harrowlin-clipboard");
    for (const auto& [name, stored] : cases) {
        EXPECT_EQ(clipboard_files::storedName(name), stored) << name;
        const auto path = clipboard_files::save(name, bytes(name));
        ASSERT_TRUE(path) << name;
        EXPECT_EQ(*path, tmp_ / "harrowlin-clipboard" / stored);
        EXPECT_EQ(clipboard_files::readWhole(*path), bytes(name)) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat((tmp_ / "harrowlin-clipboard").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ClipboardFilesTest, ALinkInPlaceOfTheFileOrTheFolderIsNotFollowed) {
    const auto victim = tmp_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_directory(tmp_ / "harrowlin-clipboard");
    fs::create_symlink(victim, tmp_ / "harrowlin-clipboard" / "note.txt");
    EXPECT_FALSE(clipboard_files::save("note.txt", bytes("overwritten")));

    fs::remove_all(tmp_ / "harrowlin-clipboard");
    fs::create_directory(tmp_ / "elsewhere");
    fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "harrowlin-clipboard");
    EXPECT_FALSE(clipboard_files::save("note.txt", bytes("overwritten")));
    EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "note.txt"));
    EXPECT_EQ(clipboard_files::readWhole(victim), bytes("keep"));
}

TEST_F(ClipboardFilesTest, ReadWholeRefusesDirectoriesAndMissingFiles) {
    EXPECT_FALSE(clipboard_files::readWhole(tmp_));
    EXPECT_FALSE(clipboard_files::readWhole(tmp_ / "missing"));
    std::ofstream(tmp_ / "empty");
    EXPECT_EQ(clipboard_files::readWhole(tmp_ / "empty"), protocol::Bytes{});
}

TEST(ClipboardFileUriTest, RoundTripsAndRefusesOtherUris) {
    const fs::path path = "/tmp/a b/ré#?%.txt";
    const auto uri = clipboard_files::fileUri(path);
    EXPECT_EQ(uri, "file:///tmp/a%20b/r%C3%A9%23%3F%25.txt");
    EXPECT_EQ(clipboard_files::pathOfFileUri(uri), path);
    EXPECT_EQ(clipboard_files::pathOfFileUri("file://localhost/x/y"), fs::path("/x/y"));
    EXPECT_FALSE(clipboard_files::pathOfFileUri("https://example.com/x"));
    EXPECT_FALSE(clipboard_files::pathOfFileUri("file://otherhost/x"));
    EXPECT_FALSE(clipboard_files::pathOfFileUri("not a uri"));
}

}  // namespace
}  // namespace harrowlin::agent
