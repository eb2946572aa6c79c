#include "harrowlin/core/user_environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace harrowlin::agent {
namespace {

// One field of a password database entry, found by lookup (getpwuid_r or getpwnam_r with its key
// bound); nothing when there is no entry or the field is unset.
template <class Lookup, class Field>
std::optional<std::string> passwdField(Lookup lookup, Field field) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    const char* value = field(*found);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A field of the current user's entry, or "" when there is none.
template <class Field>
std::string ownField(Field field) {
    const auto byUid = [](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(getuid(), entry, buffer, size, found);
    };
    return passwdField(byUid, field).value_or("");
}

}  // namespace

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::string dir = ownField([](const passwd& p) { return p.pw_dir; });
    return dir.empty() ? "/" : dir;
}

std::optional<std::string> homeDirectoryOf(const std::string& user) {
    const auto byName = [&user](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwnam_r(user.c_str(), entry, buffer, size, found);
    };
    return passwdField(byName, [](const passwd& p) { return p.pw_dir; });
}

std::string defaultShell() {
    std::string shell = ownField([](const passwd& p) { return p.pw_shell; });
    if (!shell.empty() && access(shell.c_str(), X_OK) == 0) return shell;
    return "/bin/sh";
}

}  // namespace harrowlin::agent
