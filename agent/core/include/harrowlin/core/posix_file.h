#pragma once

// Small POSIX file helpers shared by the services that touch the file system: an owning descriptor,
// the platform error with the call and the path, whole-file reads and atomic replacement.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace harrowlin::agent {

// Owns one file descriptor and closes it on destruction; an error from close is ignored.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The platform error of a failed call on a path; what() reads "<call> <path>: <description>".
std::system_error systemError(std::string_view call, std::string_view path, int error = errno);

// The whole contents of the file at path. Throws systemError on failure.
std::vector<std::uint8_t> readFile(const std::string& path);

// Writes all of data to fd, retrying short writes and interruptions. Returns false with errno set
// on failure.
bool writeAll(int fd, std::span<const std::uint8_t> data);

// Replaces the file at path whole: the data goes into a new file beside it (created with mode,
// less the umask), which is flushed to disk and then renamed over path, so that a reader, or a
// crash, sees either the old file or the new one. Throws systemError on failure and leaves no
// temporary file behind.
void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> data, mode_t mode = 0666);

}  // namespace harrowlin::agent
