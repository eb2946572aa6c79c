#include "harrowlin/testing/temporary_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "harrowlin/core/posix_file.h"

namespace harrowlin::testing {
namespace {

// Opens the directory `name` in `parent` for removing what it holds, giving its owner back every
// permission first: a test may have taken them away.
agent::UniqueFd openForRemoval(int parent, const char* name) {
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
        return {};
    ::fchmodat(parent, name, (status.st_mode & 07777) | S_IRWXU, 0);
    return agent::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes everything in the open directory. Everything goes through directory descriptors, so
// that a tree deeper than the longest path the system takes (a test may make one) goes as well.
void removeContents(int directory) {
    agent::UniqueFd listing(::dup(directory));
    DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) return;
    listing.release();  // the stream owns it now
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(entries);
    for (const auto& name : names) {
        if (::unlinkat(directory, name.c_str(), 0) == 0) continue;
        const agent::UniqueFd inner = openForRemoval(directory, name.c_str());
        if (!inner) continue;
        removeContents(inner.get());
        ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/harrowlin-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::system_category(), "mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    // Failures are ignored: a test that made something unremovable must not crash the suite.
    {
        const agent::UniqueFd directory = openForRemoval(AT_FDCWD, path_.c_str());
        if (!directory) return;
        removeContents(directory.get());
    }
    ::rmdir(path_.c_str());
}

std::string TemporaryDirectory::operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

}  // namespace harrowlin::testing
