#include "harrowlin/core/user_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace harrowlin::agent {
namespace {

// Reads one field of the current user's password database entry, or "" when there is none.
template <class Field>
std::string passwdField(Field field) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return {};
    }
    const char* value = field(*found);
    return value ? value : "";
}

}  // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::string dir = passwdField([](const passwd& p) { return p.pw_dir; });
    return dir.empty() ? "/" : dir;
}

std::string defaultShell() {
    if (access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
    std::string shell = passwdField([](const passwd& p) { return p.pw_shell; });
    if (!shell.empty() && access(shell.c_str(), X_OK) == 0) return shell;
    return "/bin/sh";
}

}  // namespace harrowlin::agent
