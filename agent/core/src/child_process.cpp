#include "harrowlin/core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "harrowlin/core/posix_file.h"

extern char** environ;

namespace harrowlin::agent {
namespace {

using Clock = std::chrono::steady_clock;

void check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::system_category(), what);
}

int terminationStatus(int waitStatus, bool* signaled = nullptr) {
    if (signaled) *signaled = WIFSIGNALED(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

int waitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw systemError("waitpid", std::to_string(pid));
    }
    return status;
}

struct Pipe {
    UniqueFd read, write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2", "");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The poll time-out until the deadline: -1 (none) without one, 0 once it has passed.
int millisLeft(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads both pipes to their ends together. Returns false when the deadline passed first.
bool drain(int outFd, int errFd, ProcessResult& result, const RunLimits& limits) {
    struct Stream {
        int fd;
        std::vector<std::uint8_t>* kept;
    } streams[2] = {{outFd, &result.stdout}, {errFd, &result.stderr}};
    std::uint8_t buffer[65536];
    int open = 2;
    while (open > 0) {
        const int wait = millisLeft(limits.deadline);
        if (wait == 0) return false;
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) fds[i] = {streams[i].fd, POLLIN, 0};
        if (::poll(fds, 2, wait) < 0) {
            if (errno == EINTR) continue;
            throw systemError("poll", "child output");
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // end of stream, or a read error that no retry would mend
                streams[i].fd = -1;
                --open;
                continue;
            }
            std::size_t keep = static_cast<std::size_t>(n);
            if (limits.maxOutput) {
                const std::size_t kept = streams[i].kept->size();
                keep = std::min(keep, kept < *limits.maxOutput ? *limits.maxOutput - kept : 0);
            }
            streams[i].kept->insert(streams[i].kept->end(), buffer, buffer + keep);
        }
    }
    return true;
}

// Waits for the child, whose output has ended, to exit before the deadline. Returns its wait
// status, or nothing when the deadline passed first. A child may close its output and go on, so
// without a deadline-aware wait it could hold the caller forever.
std::optional<int> waitUntil(pid_t pid, const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return waitStatus(pid);
    for (auto pause = std::chrono::milliseconds(1);;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) throw systemError("waitpid", std::to_string(pid));
        if (millisLeft(deadline) == 0) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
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
                   ProcessGroup group) {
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
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (group == ProcessGroup::own) {
        check(posix_spawnattr_setpgroup(&attr, 0), "posix_spawnattr_setpgroup");
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (group == ProcessGroup::newSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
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

int waitForExit(pid_t pid) { return terminationStatus(waitStatus(pid)); }

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args, const RunLimits& limits) {
    Pipe out = makePipe();
    Pipe err = makePipe();
    SpawnActions actions;
    actions.dup2(out.write.get(), STDOUT_FILENO);
    actions.dup2(err.write.get(), STDERR_FILENO);
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    const bool ownGroup = limits.deadline.has_value();
    const pid_t pid = spawnProcess(path, args, actions, ownGroup ? ProcessGroup::own : ProcessGroup::inherit);
    out.write.reset();
    err.write.reset();

    // With a group of its own, whatever the program started goes with it.
    auto killChild = [&] { ::kill(ownGroup ? -pid : pid, SIGKILL); };
    ProcessResult result;
    std::optional<int> status;
    try {
        if (drain(out.read.get(), err.read.get(), result, limits)) status = waitUntil(pid, limits.deadline);
    } catch (...) {
        killChild();
        try {
            waitStatus(pid);
        } catch (const std::system_error&) {
            // Only an agent that lets the system reap its children gets here; nothing is left to reap.
        }
        throw;
    }
    if (!status) {
        result.timedOut = true;
        killChild();
        status = waitStatus(pid);
    }
    result.status = terminationStatus(*status, &result.signaled);
    return result;
}

}  // namespace harrowlin::agent
