#pragma once

#include <string>

namespace harrowlin::agent {

// The user's home directory: $HOME when set and not empty, else the password database's entry,
// else "/".
std::string homeDirectory();

// The shell that terminals and commands run: "/bin/zsh" when it is executable, else the user's
// login shell from the password database, else "/bin/sh".
std::string defaultShell();

}  // namespace harrowlin::agent
