#pragma once

// Small POSIX file helpers shared by the services that touch the file system: an owning descriptor,
// the platform error with the call and the path, opening user-named paths safely, whole-file reads
// and atomic replacement.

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

// Opens a regular file, as everything that opens a path a user named must: a FIFO or a device could
// hold the caller forever (or act on being opened), so anything but a regular file is refused
// before it is opened, and once more by its descriptor after, since the path may change in
// between: EISDIR for a directory, ENOTSUP ("... not a regular file") for anything else. The file
// is opened with O_NONBLOCK, so that a read or write that would block fails with EAGAIN instead,
// and O_NOCTTY and O_CLOEXEC. flags are open(2)'s; mode applies when O_CREAT creates the file.
// Throws systemError("open", path) on failure.
UniqueFd openRegularFile(const std::string& path, int flags, mode_t mode = 0666);

// The path that opening path for writing reaches: a symbolic link at path is followed, link by
// link, to what it names (a relative target taken from the link's directory); any other path is
// itself. The target need not exist. Throws systemError on failure, ELOOP after 40 links.
std::string followLinks(const std::string& path);

// The whole contents of the regular file at path, opened as openRegularFile does. Throws
// systemError on failure.
std::vector<std::uint8_t> readFile(const std::string& path);

// Writes all of data to fd, retrying short writes and interruptions. Returns false with errno set
// on failure.
bool writeAll(int fd, std::span<const std::uint8_t> data);

// Replaces the file at path whole: the data goes into a new file beside it (created with mode,
// less the umask), which is flushed to disk and then renamed over path, so that a reader, or a
// crash, sees either the old file or the new one. Throws systemError on failure and leaves no
// temporary file behind.
void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> data,
                         mode_t mode = 0666);

// Replaces the contents of the file at path as writeFileAtomically does (a new file renamed into
// place), keeping what it replaces: a symbolic link stays a link and the file it names gets the
// data; an existing file's permission bits (set-id bits excepted: new contents get no privileges)
// go to the new file, and its owner and group too where the agent may set them. A new file is
// created with mode 0666 less the umask. Refuses anything but a regular file as openRegularFile
// does, before writing anything.
void replaceFileContents(const std::string& path, std::span<const std::uint8_t> data);

// Makes the directory at path (its parent must exist) readable by its owner alone: created with
// mode 0700, or, when it is already there as a directory of this user's, its group and other
// permission bits taken away. A symbolic link in its place is left as the user made it. Throws
// systemError when it can be neither made nor found.
void makePrivateDirectory(const std::string& path);

}  // namespace harrowlin::agent
