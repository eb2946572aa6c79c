/*
 * Starts programs through posix_spawn and watches them to the end. runProcess gives the program
 * pipes for its output and /dev/null for input, then spawnProcess resets its signal handling,
 * closes every agent descriptor above 2 and, when a deadline or a canceller may need to stop it,
 * puts it in a process group of its own. supervise then polls the program's pidfd, both pipes and
 * the canceller in one loop, keeps output up to a cap, and on a deadline or cancellation sends
 * SIGTERM, then SIGKILL after the grace time. If supervision throws, the program is killed and
 * reaped before the error goes on. ProcessCanceller pairs an atomic flag with a WakeEvent, so one
 * poll in supervise notices a cancel() from any thread.
 */
#include "harrowlin/core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "harrowlin/core/posix_file.h"

extern char** environ;

namespace harrowlin::agent {
namespace {

using Clock = std::chrono::steady_clock;

// The posix_spawn functions return an error number instead of setting errno, so the number is
// passed in.
void check(int error, const char* what) {
    if (error != 0) throw std::system_error(error, std::system_category(), what);
}

// Gives the signal number for a program a signal ended, else its exit code: SIGKILL gives 9 with
// signaled true, exit(3) gives 3.
int terminationStatus(int waitStatus, bool* signaled = nullptr) {
    if (signaled) *signaled = WIFSIGNALED(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return WEXITSTATUS(waitStatus);
}

// Retries only on EINTR; any other failure, such as ECHILD for a child already reaped, throws.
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

// Both ends are close-on-exec so that no other child inherits them; the duplicates that dup2 makes
// in the child lose that flag.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2", "");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The poll time-out until the deadline: -1 (none) without one, 0 once it has passed.
int millisLeft(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounded up, so that 1.2 ms left polls for 2 ms instead of waking early and polling again at
    // 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Returns -1 with errno set when the call fails.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Watches a started program until it has exited and both its output streams have ended, reading
// both together, and ends its group at the deadline or on cancellation. Returns its wait status.
int supervise(pid_t pid, bool ownGroup, int outFd, int errFd, ProcessResult& result,
              const RunLimits& limits) {
    // The program's exit as a descriptor, so that one poll covers it, the output, the canceller
    // and the timers, and only this child's status is taken.
    UniqueFd exited(pidfdOpen(pid));
    if (!exited) throw systemError("pidfd_open", std::to_string(pid));
    // fd becomes -1 once the stream has ended; kept is where its output goes in the result.
    struct Stream {
        int fd;
        std::vector<std::uint8_t>* kept;
    } streams[2] = {{outFd, &result.stdout}, {errFd, &result.stderr}};
    // The number of output streams not yet ended.
    int open = 2;
    std::optional<int> status;

    // Moves from running to terminating when SIGTERM has been sent with a grace time, and to
    // killed once SIGKILL is sent.
    enum class Stage { running, terminating, killed } stage = Stage::running;
    std::optional<Clock::time_point> killAt;
    // A negative pid signals the whole process group, which exists only when the program was given
    // its own group or session.
    auto signalGroup = [&](int signal) { ::kill(ownGroup ? -pid : pid, signal); };
    auto endGroup = [&] {
        if (limits.terminationGrace) {
            signalGroup(SIGTERM);
            killAt = Clock::now() + *limits.terminationGrace;
            stage = Stage::terminating;
        } else {
            signalGroup(SIGKILL);
            stage = Stage::killed;
        }
    };

    std::uint8_t buffer[65536];
    for (;;) {
        // Once killed, output that something outside the group still holds open is not waited for.
        if (status && (open == 0 || stage == Stage::killed)) return *status;
        // Running waits for the deadline, terminating for the end of the grace time, and killed
        // for nothing, so -1 blocks until an event arrives.
        const int wait = millisLeft(stage == Stage::running       ? limits.deadline
                                    : stage == Stage::terminating ? killAt
                                                                  : std::nullopt);
        // For example, with a deadline passed and a grace of 2 s, SIGTERM goes out and the next
        // round waits about 2000 ms before SIGKILL.
        if (wait == 0) {
            if (stage == Stage::running) {
                result.timedOut = true;
                endGroup();
            } else {
                signalGroup(SIGKILL);
                stage = Stage::killed;
            }
            continue;
        }

        pollfd fds[4];
        nfds_t count = 0;
        int exitIndex = -1, cancelIndex = -1, streamIndex[2] = {-1, -1};
        // Once the status has been taken, the pidfd is left out, and the loop waits only for the
        // streams still open.
        if (!status) {
            exitIndex = static_cast<int>(count);
            fds[count++] = {exited.get(), POLLIN, 0};
        }
        // The canceller stays readable until it is cleared, so it is watched only while the
        // program is still running, or it would wake every poll.
        if (stage == Stage::running && limits.canceller) {
            cancelIndex = static_cast<int>(count);
            fds[count++] = {limits.canceller->fd(), POLLIN, 0};
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0) continue;
            streamIndex[i] = static_cast<int>(count);
            fds[count++] = {streams[i].fd, POLLIN, 0};
        }
        if (::poll(fds, count, wait) < 0) {
            if (errno == EINTR) continue;
            throw systemError("poll", "child output");
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP also shows here; the read that follows then returns 0 and ends the stream.
            if (streamIndex[i] < 0 || fds[streamIndex[i]].revents == 0) continue;
            const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // end of stream, or a read error that no retry would mend
                streams[i].fd = -1;
                --open;
                continue;
            }
            // With a cap of 100 bytes, 90 kept and 30 read, 10 are kept; the rest are read and
            // dropped so that a full pipe never stalls the program.
            std::size_t keep = static_cast<std::size_t>(n);
            if (limits.maxOutput) {
                const std::size_t kept = streams[i].kept->size();
                keep = std::min(keep, kept < *limits.maxOutput ? *limits.maxOutput - kept : 0);
            }
            streams[i].kept->insert(streams[i].kept->end(), buffer, buffer + keep);
        }
        if (cancelIndex >= 0 && fds[cancelIndex].revents != 0) endGroup();
        // The pidfd being readable means the program has exited, so this wait does not block.
        if (exitIndex >= 0 && fds[exitIndex].revents != 0) status = waitStatus(pid);
    }
}

}  // namespace

SpawnActions::SpawnActions() {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
}

SpawnActions::~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions_);
}

void SpawnActions::open(int fd, const std::string& path, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0),
          "posix_spawn_file_actions_addopen");
}

void SpawnActions::dup2(int fd, int newFd) {
    check(posix_spawn_file_actions_adddup2(&actions_, fd, newFd),
          "posix_spawn_file_actions_adddup2");
}

// The caller's file actions run first and in order, so descriptors are duplicated onto 0 to 2
// before the closefrom action appended here closes the originals above 2.
pid_t spawnProcess(const std::string& path, const std::vector<std::string>& args,
                   SpawnActions& actions, ProcessGroup group) {
    // Descriptors of the agent (listening sockets, other sessions' terminals) must not live on
    // in a long-running child.
    check(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3),
          "posix_spawn_file_actions_addclosefrom_np");

    posix_spawnattr_t attr;
    check(posix_spawnattr_init(&attr), "posix_spawnattr_init");
    struct AttrGuard {
        posix_spawnattr_t* attr;
        ~AttrGuard() { posix_spawnattr_destroy(attr); }
    } guard{&attr};
    // Signals the agent ignores or blocks would otherwise stay ignored or blocked in the program
    // after exec.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attr, &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(&attr, &none), "posix_spawnattr_setsigmask");
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // Process group 0 makes the child the leader of a new group whose id is its pid, which is what
    // the negative pid in supervise relies on; a new session also starts a group led by the child.
    if (group == ProcessGroup::own) {
        check(posix_spawnattr_setpgroup(&attr, 0), "posix_spawnattr_setpgroup");
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (group == ProcessGroup::newSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    check(posix_spawnattr_setflags(&attr, flags), "posix_spawnattr_setflags");

    // The strings of args back argv and outlive the call; path is used as given, without a search
    // of PATH.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, path.c_str(), actions.get(), &attr, argv.data(), environ);
    if (error != 0) throw systemError("posix_spawn", path, error);
    return pid;
}

int waitForExit(pid_t pid) {
    return terminationStatus(waitStatus(pid));
}

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const RunLimits& limits) {
    // A cancellation that came before the start refuses the run before anything is spawned.
    if (limits.canceller && limits.canceller->cancelled())
        throw systemError("posix_spawn", path, ECANCELED);
    Pipe out = makePipe();
    Pipe err = makePipe();
    SpawnActions actions;
    actions.dup2(out.write.get(), STDOUT_FILENO);
    actions.dup2(err.write.get(), STDERR_FILENO);
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    // A group of its own is needed whenever the agent may have to stop the program and what it
    // started.
    const bool ownGroup = limits.newSession || limits.deadline || limits.canceller;
    const pid_t pid = spawnProcess(path, args, actions,
                                   limits.newSession ? ProcessGroup::newSession
                                   : ownGroup        ? ProcessGroup::own
                                                     : ProcessGroup::inherit);
    // The agent's copies of the write ends are closed so that the read ends reach end of stream
    // once the program and its descendants close theirs.
    out.write.reset();
    err.write.reset();

    ProcessResult result;
    int status;
    try {
        status = supervise(pid, ownGroup, out.read.get(), err.read.get(), result, limits);
    } catch (...) {
        // With a group of its own, whatever the program started goes with it.
        ::kill(ownGroup ? -pid : pid, SIGKILL);
        // Reaping it here leaves no zombie behind the error.
        try {
            waitStatus(pid);
        } catch (const std::system_error&) {
            // Only an agent that lets the system reap its children gets here; nothing is left to
            // reap.
        }
        throw;
    }
    result.status = terminationStatus(status, &result.signaled);
    return result;
}

ProcessCanceller::ProcessCanceller() : event_("process canceller") {}

// Only the first cancel() signals the event; later calls find the flag already set.
void ProcessCanceller::cancel() {
    if (cancelled_.exchange(true)) return;
    event_.signal();
}

void ProcessCanceller::reset() {
    event_.clear();
    cancelled_ = false;
}

}  // namespace harrowlin::agent
