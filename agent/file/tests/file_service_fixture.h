#pragma once

// The file service's test fixture: a service with a folder and a home of the test's own, and the
// helpers its test files share.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::agent {

using Bytes = FileService::Bytes;
using Entry = FileService::Entry;
using Chunk = FileService::Chunk;
using testing::TemporaryDirectory;

inline void PrintTo(const FileService::Entry& e, std::ostream* os) {
    *os << "{" << e.name << ", " << e.path << ", " << (e.isDirectory ? "dir" : "file") << ", "
        << e.size << "}";
}

inline void PrintTo(const FileService::Chunk& c, std::ostream* os) {
    *os << "{\"" << std::string(c.data.begin(), c.data.end()) << "\", " << c.totalSize << ", "
        << (c.eof ? "eof" : "more") << "}";
}

inline Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline void put(const std::string& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

inline bool exists(const std::string& path) {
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

inline std::error_code posixError(int value) {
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

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

inline bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The umask in force while a test runs; restored afterwards.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

}  // namespace harrowlin::agent
