/*
 * Reads a whole file into a string, refusing anything but a regular file and anything larger than
 * maxBytes. Each failure closes the descriptor first and then throws SmallFileError naming the
 * path and the reason.
 */
#include "harrowlin/protocol/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harrowlin::protocol {

std::string readSmallFile(const std::string& path, std::size_t maxBytes) {
    const auto fail = [&](const std::string& why) -> SmallFileError {
        return SmallFileError("cannot read \"" + path + "\": " + why);
    };
    // Non-blocking, so that a FIFO in its place fails instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw fail("not a regular file");
    }
    // A size of exactly maxBytes is allowed. This early test avoids reading a file already known
    // to be too large.
    if (static_cast<std::size_t>(info.st_size) > maxBytes) {
        ::close(fd);
        throw fail("larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw fail(std::strerror(error));
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
        // The size is checked again while reading because the file can grow after fstat. The
        // string never holds more than maxBytes plus one buffer before the check fires.
        if (contents.size() > maxBytes) {
            ::close(fd);
            throw fail("larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    ::close(fd);
    return contents;
}


}  // namespace harrowlin::protocol
