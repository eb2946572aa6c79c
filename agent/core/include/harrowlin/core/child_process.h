#pragma once

// Launching and reaping child processes: the spawn itself, shared by one-shot commands, terminal
// sessions and helper tools, and a run-to-completion that collects what a program prints.

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/core/wake_event.h"

namespace harrowlin::agent {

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

// Where a child stands among the agent's processes.
enum class ProcessGroup {
    inherit,     // in the agent's own process group
    own,         // leads a process group of its own, so that it can be killed with all it started
    newSession,  // leads a session and process group of its own
};

// Launches the executable at path with args (args[0] included) and the agent's environment and
// working directory. The child starts with every signal at its default disposition and none
// blocked, whatever the agent has set for itself. A new session is made before the actions run,
// so that opening a terminal there makes it the controlling one. Throws std::system_error
// ("posix_spawn <path>") when nothing could be started.
pid_t spawnProcess(const std::string& path, const std::vector<std::string>& args,
                   SpawnActions& actions, ProcessGroup group = ProcessGroup::inherit);

// Waits for the child to end, reaps it and returns its termination status: the exit code, or the
// signal number for a child that a signal ended. Only that child is waited for, so no other
// child's status is taken.
int waitForExit(pid_t pid);

// Lets another thread end the programs that runProcess runs: once cancel() is called, a program
// running with this canceller is ended as at its deadline, and none is started with it until
// reset().
class ProcessCanceller {
  public:
    ProcessCanceller();  // throws std::system_error when no event descriptor can be made

    void cancel();  // from any thread
    void reset();   // only while no program runs with it
    bool cancelled() const { return cancelled_.load(); }
    int fd() const { return event_.fd(); }  // readable once cancelled

  private:
    WakeEvent event_;
    std::atomic<bool> cancelled_{false};
};

struct RunLimits {
    // When set, the program runs in a process group of its own, and that group is ended once the
    // deadline passes with the program still running or its output still open.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // When set, at most this many bytes of each stream are kept; the rest is read and dropped.
    std::optional<std::size_t> maxOutput;
    // How the group is ended: without a grace, with SIGKILL at once; with one, with SIGTERM, and
    // with SIGKILL when anything of the group still runs or holds the output open once the grace
    // has passed.
    std::optional<std::chrono::milliseconds> terminationGrace;
    // When set, the program runs in a process group of its own, which cancel() ends as the
    // deadline does.
    const ProcessCanceller* canceller = nullptr;
    // The program leads a session of its own, without a controlling terminal, so that nothing it
    // runs can read from, or prompt on, the agent's terminal, nor be stopped for trying.
    bool newSession = false;
};

struct ProcessResult {
    int status = 0;         // the exit code, or the number of the signal that ended the program
    bool signaled = false;  // status is a signal number
    bool timedOut = false;  // the deadline passed and the process group was ended
    std::vector<std::uint8_t> stdout;
    std::vector<std::uint8_t> stderr;
    bool operator==(const ProcessResult&) const = default;
};

// Runs the program at path with args (args[0] included) to its end, as spawnProcess does, with
// standard input on /dev/null, and returns its status and both output streams, which are read
// together so that a program filling one while the other is open never stalls. A program that
// was ended (deadline, cancellation) reports the signal that ended it. Throws std::system_error
// when the program cannot be started (ECANCELED when the canceller was already cancelled) or its
// output cannot be watched (the program is then killed and reaped).
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const RunLimits& limits = {});

}  // namespace harrowlin::agent
