#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/core/posix_file.h"

namespace harrowlin::testing {

// A program run as a child for a test or a benchmark, its standard output and error read through
// pipes. The child is killed and reaped with the object if it has not ended by then.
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

    // Reads until standard output holds marker and returns all of it so far. Throws
    // std::runtime_error, quoting both streams, when the marker does not come in time.
    std::string readOutputUntil(const std::string& marker,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

    void signal(int number) const;

    // Waits for the exit and returns the wait status, or nothing when it takes too long; reads
    // what the child writes meanwhile.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // What the child wrote so far.
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

  private:
    // Reads what either pipe has, waiting until the deadline for something; false when nothing
    // came.
    bool readSome(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    agent::UniqueFd out_;  // the read ends of the pipes
    agent::UniqueFd err_;
    std::string output_;
    std::string errors_;
};

// Whether no process has the id any more (its parent has reaped it), waiting up to the timeout.
bool processGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace harrowlin::testing
