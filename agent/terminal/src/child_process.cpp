#include "child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "harrowlin/core/posix_file.h"

extern char** environ;

namespace harrowlin::agent::detail {
namespace {

void check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::system_category(), what);
}

}  // namespace

SpawnActions::SpawnActions() {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
}

SpawnActions::~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }

void SpawnActions::open(int fd, const std::string& path, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0), "posix_spawn_file_actions_addopen");
}

void SpawnActions::dup2(int fd, int newFd) {
    check(posix_spawn_file_actions_adddup2(&actions_, fd, newFd), "posix_spawn_file_actions_adddup2");
}

pid_t spawnProcess(const std::string& path, const std::vector<std::string>& args, SpawnActions& actions,
                   bool newSession) {
    // Descriptors of the agent (listening sockets, other sessions' terminals) must not live on
    // in a long-running child.
    check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "posix_spawn_file_actions_addclosefrom_np");

    posix_spawnattr_t attr;
    check(posix_spawnattr_init(&attr), "posix_spawnattr_init");
    struct AttrGuard {
        posix_spawnattr_t* attr;
        ~AttrGuard() { posix_spawnattr_destroy(attr); }
    } guard{&attr};
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attr, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&attr, &none), "posix_spawnattr_setsigmask");
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (newSession ? POSIX_SPAWN_SETSID : 0);
    check(posix_spawnattr_setflags(&attr, flags), "posix_spawnattr_setflags");

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, path.c_str(), actions.get(), &attr, argv.data(), environ);
    if (error != 0) throw systemError("posix_spawn", path, error);
    return pid;
}

int terminationStatus(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw systemError("waitpid", std::to_string(pid));
    }
    return terminationStatus(status);
}

}  // namespace harrowlin::agent::detail
