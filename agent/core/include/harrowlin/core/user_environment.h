#pragma once

#include <optional>
#include <string>

namespace harrowlin::agent {

// The user's home directory: $HOME when set and not empty, else the password database's entry,
// else "/".
std::string homeDirectory();

// The home directory of the named user in the password database, or nothing when there is no
// such user (or the entry has no home).
std::optional<std::string> homeDirectoryOf(const std::string& user);

// The shell that terminals and commands run when the client names none: the user's login shell
// from the password database when it is executable, else "/bin/sh".
std::string defaultShell();

}  // namespace harrowlin::agent
