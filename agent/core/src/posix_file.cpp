#include "harrowlin/core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace harrowlin::agent {
namespace {

// The refusal of an item that is not a regular file, of the given st_mode.
std::system_error notRegularFile(std::string_view call, const std::string& path, mode_t mode) {
    if (S_ISDIR(mode)) return systemError(call, path, EISDIR);
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "an item";
    return std::system_error(ENOTSUP, std::system_category(),
                             std::string(call) + " " + path + ": " + kind + ", not a regular file");
}

// Writes data to a new hidden file beside path and renames it over path. keep, when set, is the
// status of the file that is replaced, whose permissions and owner the new file takes.
void writeAtomically(const std::string& path, std::span<const std::uint8_t> data, mode_t mode,
                     const struct stat* keep) {
    std::string::size_type slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    // A hidden name beside the target, so that the rename stays on one file system.
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; !fd; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08x", arc4random());
        temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
               base + suffix;
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd && (errno != EEXIST || attempt == 16)) throw systemError("open", temp);
    }

    auto fail = [&](std::string_view call, const std::string& what) {
        int error = errno;
        fd.reset();
        ::unlink(temp.c_str());
        return systemError(call, what, error);
    };
    if (keep) {
        // Owner first: a change of owner clears set-id bits, and the mode is set after it. Only a
        // privileged agent, or one changing to a group of its own, may change them; otherwise the
        // file stays the agent's, as any file it creates.
        if (keep->st_uid != ::geteuid() || keep->st_gid != ::getegid()) {
            if (::fchown(fd.get(), keep->st_uid, keep->st_gid) != 0) {
                [[maybe_unused]] int ignored =
                    ::fchown(fd.get(), static_cast<uid_t>(-1), keep->st_gid);
            }
        }
        if (::fchmod(fd.get(), keep->st_mode & 01777) != 0) throw fail("fchmod", temp);
    }
    if (!writeAll(fd.get(), data)) throw fail("write", temp);
    // Flushed before the rename, so that a crash leaves the old file or the whole new one.
    if (::fsync(fd.get()) != 0) throw fail("fsync", temp);
    if (::close(fd.release()) != 0) throw fail("close", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw fail("rename", path);

    // Makes the rename itself durable; the replacement has happened whatever this reports.
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) ::fsync(dirFd.get());
}

}  // namespace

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

UniqueFd openRegularFile(const std::string& path, int flags, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw notRegularFile("open", path, st.st_mode);
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) throw systemError("open", path);
    if (::fstat(fd.get(), &st) != 0) throw systemError("fstat", path);
    if (!S_ISREG(st.st_mode)) throw notRegularFile("open", path, st.st_mode);
    return fd;
}

std::string followLinks(const std::string& path) {
    std::string current = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;  // what a link names need not exist yet
            throw systemError("lstat", current);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        if (links == 40) throw systemError("open", path, ELOOP);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) throw systemError("readlink", current);
        target.resize(static_cast<std::size_t>(n));
        if (target.empty()) throw systemError("readlink", current, ENOENT);
        if (target[0] != '/') {
            std::string::size_type slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = std::move(target);
    }
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    UniqueFd fd = openRegularFile(path, O_RDONLY);
    struct stat st {};
    std::vector<std::uint8_t> data;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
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
    writeAtomically(path, data, mode, nullptr);
}

void replaceFileContents(const std::string& path, std::span<const std::uint8_t> data) {
    const std::string target = followLinks(path);
    struct stat st {};
    const bool existing = ::stat(target.c_str(), &st) == 0;
    if (!existing && errno != ENOENT) throw systemError("stat", target);
    if (existing && !S_ISREG(st.st_mode)) throw notRegularFile("open", path, st.st_mode);
    writeAtomically(target, data, 0666, existing ? &st : nullptr);
}

void makePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return;
    if (errno != EEXIST) throw systemError("mkdir", path);
    // One made before, perhaps by an earlier version with the umask's mode: it holds private
    // files, so other users lose their way into it.
    struct stat info {};
    // A link the user planted: where it leads is theirs to say.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw systemError("open", path);
    if (::fstat(fd.get(), &info) != 0) throw systemError("stat", path);
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
        ::fchmod(fd.get(), info.st_mode & 07700) != 0)
        throw systemError("chmod", path);
}

}  // namespace harrowlin::agent
