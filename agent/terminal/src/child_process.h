#pragma once

// Launching and reaping the child processes of one-shot commands and terminal sessions.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace harrowlin::agent::detail {

// The descriptor set-up of a child: what it finds at 0, 1 and 2. Every other descriptor of the
// agent stays out of the child.
class SpawnActions {
public:
    SpawnActions();
    ~SpawnActions();
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void open(int fd, const std::string& path, int flags);
    void dup2(int fd, int newFd);

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Launches the executable at path with args (args[0] included) and the agent's environment and
// working directory. The child starts with every signal at its default disposition and none
// blocked, whatever the agent has set for itself. With newSession the child leads a session and
// process group of its own (before the actions run, so that opening a terminal there makes it
// the controlling one). Throws std::system_error ("posix_spawn <path>") when nothing could be
// started.
pid_t spawnProcess(const std::string& path, const std::vector<std::string>& args, SpawnActions& actions,
                   bool newSession);

// The termination status of a wait status: the exit code, or the signal number for a child that
// a signal ended.
int terminationStatus(int waitStatus);

// Waits for the child to end, reaps it and returns its termination status. Only that child is
// waited for, so no other child's status is taken.
int waitForExit(pid_t pid);

}  // namespace harrowlin::agent::detail
