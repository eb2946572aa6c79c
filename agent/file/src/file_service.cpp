#include "harrowlin/file/file_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/core/user_environment.h"

namespace harrowlin::agent {
namespace {

// "~" and "~/x" become the agent user's home, "~name" and "~name/x" that user's home; a path
// naming an unknown user stays as it is.
std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::string::size_type slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home =
        user.empty() ? std::optional(homeDirectory()) : homeDirectoryOf(user);
    if (!home) return path;
    return *home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// The absolute form of a path, as a file URL made from it gives it back: relative paths resolve
// against the working directory, and trailing slashes go.
std::string absolutePath(const std::string& path) {
    std::string result;
    if (!path.empty() && path[0] == '/') {
        result = path;
    } else {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) throw systemError("getcwd", path);
        result = cwd.get();
        if (!path.empty()) result.append(result.back() == '/' ? "" : "/").append(path);
    }
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

std::string resolve(const std::string& path) {
    return absolutePath(expandTilde(path));
}

std::string childPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Sort key of a name: its canonical composition, so that canonically equivalent names compare
// equal and the rest compare by code point (UTF-8 byte order is code-point order). A name that is
// not valid UTF-8 is compared by its bytes.
std::string collationKey(const std::string& name) {
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str())), &std::free);
    return nfc ? std::string(reinterpret_cast<const char*>(nfc.get())) : name;
}

struct CloseDir {
    void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// The names in an open directory, "." and ".." left out. shownPath names it in errors.
std::vector<std::string> namesIn(DIR* stream, const std::string& shownPath) {
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(stream);
        if (item == nullptr) {
            if (errno != 0) throw systemError("readdir", shownPath);
            return names;
        }
        std::string_view name = item->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

std::vector<std::string> directoryNames(const std::string& dir) {
    DirStream stream(::opendir(dir.c_str()));
    if (!stream) throw systemError("opendir", dir);
    return namesIn(stream.get(), dir);
}

// Removes the item `name` in the directory parentFd, contents first for a directory; symbolic
// links are removed, never followed. shownPath names the item in errors.
void removeAt(int parentFd, const char* name, const std::string& shownPath) {
    struct stat st {};
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw systemError("lstat", shownPath);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd, name, 0) != 0) throw systemError("unlink", shownPath);
        return;
    }
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw systemError("open", shownPath);
    DirStream stream(::fdopendir(fd));
    if (!stream) {
        ::close(fd);
        throw systemError("opendir", shownPath);
    }
    for (const std::string& child : namesIn(stream.get(), shownPath)) {
        removeAt(::dirfd(stream.get()), child.c_str(), childPath(shownPath, child));
    }
    stream.reset();
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0) throw systemError("rmdir", shownPath);
}

void removeItem(const std::string& path) {
    removeAt(AT_FDCWD, path.c_str(), path);
}

void copyFileContents(const std::string& from, const std::string& to, mode_t mode) {
    UniqueFd in = openRegularFile(from, O_RDONLY);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out) throw systemError("open", to);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError("read", from);
        }
        if (n == 0) break;
        if (!writeAll(out.get(), std::span(buffer.data(), static_cast<std::size_t>(n)))) {
            throw systemError("write", to);
        }
    }
    if (::close(out.release()) != 0) throw systemError("close", to);
}

// Copies an item with its contents, permissions and times; `to` must not exist. Symbolic links
// are copied as links.
void copyItem(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throw systemError("lstat", from);
    mode_t mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) throw systemError("readlink", from);
        if (::symlink(std::string(target.data(), static_cast<std::size_t>(n)).c_str(),
                      to.c_str()) != 0) {
            throw systemError("symlink", to);
        }
    } else if (S_ISDIR(st.st_mode)) {
        // Writable by us while it fills, whatever the source's permissions.
        if (::mkdir(to.c_str(), mode | S_IRWXU) != 0) throw systemError("mkdir", to);
        for (const std::string& name : directoryNames(from))
            copyItem(childPath(from, name), childPath(to, name));
        if (::chmod(to.c_str(), mode) != 0) throw systemError("chmod", to);
    } else if (S_ISREG(st.st_mode)) {
        copyFileContents(from, to, mode);
    } else if (S_ISFIFO(st.st_mode)) {
        if (::mkfifo(to.c_str(), mode) != 0) throw systemError("mkfifo", to);
    } else {
        throw systemError("copy", from, ENOTSUP);  // devices and sockets stay where they are
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);  // times are a courtesy
}

void moveItem(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EINVAL) {
        // A file system without exclusive rename: check, then rename.
        struct stat st {};
        if (::lstat(to.c_str(), &st) == 0) throw systemError("rename", to, EEXIST);
        if (::rename(from.c_str(), to.c_str()) == 0) return;
        error = errno;
    }
    if (error != EXDEV) throw systemError("rename", from + " -> " + to, error);

    // Another file system: copy, then remove the original. A failed copy leaves the original
    // alone and takes away what it copied.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) throw systemError("rename", to, EEXIST);
    try {
        copyItem(from, to);
    } catch (...) {
        try {
            if (::lstat(to.c_str(), &st) == 0) removeItem(to);
        } catch (const std::system_error&) {
            // the copy's own error is the one to report
        }
        throw;
    }
    removeItem(from);
}

void pwriteAll(int fd, std::span<const std::uint8_t> data, std::int64_t offset,
               const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError("write", path);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
}

FileService::Chunk readChunkNow(const std::string& path, std::int64_t offset,
                                std::optional<std::int64_t> length) {
    UniqueFd fd = openRegularFile(path, O_RDONLY);
    // The size of the file that is read, so that a link to a file reports the file's size.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw systemError("fstat", path);
    FileService::Chunk chunk;
    chunk.totalSize = st.st_size;

    std::int64_t position = std::max<std::int64_t>(offset, 0);
    // One reply carries at most kMaxChunkBytes; a longer or unbounded read stops there, and the
    // client asks for the rest from where it ended.
    std::uint64_t asked = length ? static_cast<std::uint64_t>(std::max<std::int64_t>(*length, 0))
                                 : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t wanted = std::min<std::uint64_t>(asked, FileService::kMaxChunkBytes);
    // Room for what the file holds now; the loop grows it if the file grew.
    std::uint64_t expected =
        static_cast<std::uint64_t>(std::max<std::int64_t>(chunk.totalSize - position, 0));
    chunk.data.resize(static_cast<std::size_t>(std::min(wanted, expected)));
    std::size_t got = 0;
    while (got < wanted) {
        if (got == chunk.data.size()) {
            std::uint64_t more = std::min<std::uint64_t>(wanted - got, 1 << 20);
            chunk.data.resize(got + static_cast<std::size_t>(more));
        }
        ssize_t n = ::pread(fd.get(), chunk.data.data() + got, chunk.data.size() - got,
                            position + static_cast<std::int64_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError("read", path);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    chunk.data.resize(got);
    const std::int64_t end = position + static_cast<std::int64_t>(got);
    // A file that grew while it was read, cut at the reply's limit, has more to come.
    const bool cut = got == wanted && wanted < asked;
    chunk.eof = end >= chunk.totalSize && !(cut && end > chunk.totalSize);
    return chunk;
}

void writeChunkNow(const std::string& path, const FileService::Bytes& data, std::int64_t offset,
                   bool isFinal) {
    if (offset < 0)
        throw std::invalid_argument("negative write offset " + std::to_string(offset) + " for " +
                                    path);
    if (offset == 0) {
        if (isFinal) {
            replaceFileContents(path, data);
            return;
        }
        // Rewritten in place, so the file keeps its mode and a link keeps pointing at it.
        UniqueFd fd = openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (!writeAll(fd.get(), data)) throw systemError("write", path);
        return;
    }
    UniqueFd fd = openRegularFile(path, O_WRONLY);
    if (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset) <
        data.size()) {
        throw systemError("write", path, EFBIG);
    }
    pwriteAll(fd.get(), data, offset, path);
    if (isFinal && ::ftruncate(fd.get(), offset + static_cast<std::int64_t>(data.size())) != 0) {
        throw systemError("ftruncate", path);
    }
}

}  // namespace

FileService::FileService() = default;

asio::awaitable<void> FileService::start() {
    return runOn(queue_.executor(), [this] { log_.info("file-service started"); });
}

asio::awaitable<void> FileService::stop() {
    return runOn(queue_.executor(), [this] { log_.info("file-service stopped"); });
}

asio::awaitable<std::vector<FileService::Entry>> FileService::list(std::string path) {
    return runOn(queue_.executor(), [this, path = std::move(path)] {
        std::string dir = resolve(path);
        std::vector<std::string> names = directoryNames(dir);
        std::vector<Entry> entries;
        entries.reserve(names.size());
        for (const std::string& name : names) {
            Entry entry{name, childPath(dir, name)};
            struct stat st {};
            if (::lstat(entry.path.c_str(), &st) == 0) {
                entry.isDirectory = S_ISDIR(st.st_mode);
                entry.size = st.st_size;
            } else if (::stat(entry.path.c_str(), &st) == 0) {
                entry.isDirectory = S_ISDIR(st.st_mode);
            } else {
                continue;  // vanished since the directory was read
            }
            entries.push_back(std::move(entry));
        }
        log_.info("file list: path=" + path + " names=" + std::to_string(names.size()) +
                  " entries=" + std::to_string(entries.size()));

        std::vector<std::pair<std::string, Entry>> keyed;
        keyed.reserve(entries.size());
        for (Entry& entry : entries) keyed.emplace_back(collationKey(entry.name), std::move(entry));
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            if (a.second.isDirectory != b.second.isDirectory) return a.second.isDirectory;
            return a.first < b.first;
        });
        std::vector<Entry> sorted;
        sorted.reserve(keyed.size());
        for (auto& item : keyed) sorted.push_back(std::move(item.second));
        return sorted;
    });
}

asio::awaitable<void> FileService::move(std::string from, std::string to) {
    return runOn(queue_.executor(),
                 [from = std::move(from), to = std::move(to)] { moveItem(from, to); });
}

asio::awaitable<void> FileService::remove(std::string path) {
    return runOn(queue_.executor(), [path = std::move(path)] { removeItem(path); });
}

asio::awaitable<FileService::Bytes> FileService::read(std::string path) {
    return runOn(queue_.executor(), [path = std::move(path)] { return readFile(resolve(path)); });
}

asio::awaitable<FileService::Chunk> FileService::readChunk(std::string path, std::int64_t offset,
                                                           std::optional<std::int64_t> length) {
    return runOn(queue_.executor(), [path = std::move(path), offset, length] {
        return readChunkNow(resolve(path), offset, length);
    });
}

asio::awaitable<void> FileService::write(std::string path, Bytes data) {
    return runOn(queue_.executor(), [path = std::move(path), data = std::move(data)] {
        replaceFileContents(resolve(path), data);
    });
}

asio::awaitable<void> FileService::writeChunk(std::string path, Bytes data, std::int64_t offset,
                                              bool isFinal) {
    return runOn(queue_.executor(),
                 [path = std::move(path), data = std::move(data), offset, isFinal] {
                     writeChunkNow(resolve(path), data, offset, isFinal);
                 });
}

}  // namespace harrowlin::agent
