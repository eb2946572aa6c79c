#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/core/wake_event.h"

namespace harrowlin::testing {

// A program run as a child for a test or a benchmark, its standard output and error read through
// pipes. A thread of the object's own drains both pipes for as long as they are open, so a child
// that writes much (a sanitizer's report, say) never stalls on a full pipe between the test's
// calls; the calls below run on the test's thread. The child is killed and reaped with the
// object if it has not ended by then.
class ChildProcess {
  public:
    // Runs the program at path with the arguments, in this process's environment with the given
    // variables set (a value) or removed (nothing). Throws std::system_error when it cannot start.
    ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard output holds marker and returns all of it so far. Throws
    // std::runtime_error, quoting both streams, when the marker does not come in time or the
    // output ends without it.
    std::string readOutputUntil(const std::string& marker,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

    void signal(int number) const;

    // Waits for the exit and returns the wait status, or nothing when it takes too long. What the
    // child wrote last is read before it returns.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // What the child wrote so far.
    std::string output() const;
    std::string errors() const;

  private:
    // The reader thread: appends what either pipe has until both end or stop_ is signalled.
    void drain(agent::UniqueFd out, agent::UniqueFd err);

    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // more output, or both streams ended
    std::string output_;
    std::string errors_;
    bool ended_ = false;  // both pipes reached their end
    agent::WakeEvent stop_{"child process reader"};
    std::thread reader_;
};

// Whether no process has the id any more (its parent has reaped it), waiting up to the timeout.
bool processGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A field of the process's /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "RssAnon"), as the kernel
// accounts it; -1 when missing.
long statusKiB(pid_t pid, const std::string& field);

}  // namespace harrowlin::testing
