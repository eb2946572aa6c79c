#include "harrowlin/core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace harrowlin::agent {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);  // nothing useful can be done about a failed close
    fd_ = fd;
}

std::system_error systemError(std::string_view call, std::string_view path, int error) {
    std::string what;
    what.reserve(call.size() + 1 + path.size());
    what.append(call).append(" ").append(path);
    return std::system_error(error, std::system_category(), what);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw systemError("open", path);
    struct stat st{};
    std::vector<std::uint8_t> data;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError("read", path);
        }
        if (n == 0) return data;
        data.insert(data.end(), buffer, buffer + n);
    }
}

bool writeAll(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    // A hidden name beside the target, so that the rename stays on one file system.
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; !fd; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08x", arc4random());
        temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + suffix;
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd && (errno != EEXIST || attempt == 16)) throw systemError("open", temp);
    }

    auto fail = [&](std::string_view call, const std::string& what) {
        int error = errno;
        fd.reset();
        ::unlink(temp.c_str());
        return systemError(call, what, error);
    };
    if (!writeAll(fd.get(), data)) throw fail("write", temp);
    // Flushed before the rename, so that a crash leaves the old file or the whole new one.
    if (::fsync(fd.get()) != 0) throw fail("fsync", temp);
    if (::close(fd.release()) != 0) throw fail("close", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw fail("rename", path);

    // Makes the rename itself durable; the replacement has happened whatever this reports.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
}

}  // namespace harrowlin::agent
