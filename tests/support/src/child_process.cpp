/*
 * Runs a program as a child with an edited environment and captures its stdout and stderr while it
 * runs. The constructor redirects both streams into pipes and hands their read ends to a reader
 * thread, drain, which appends what arrives to output_ and errors_ under mutex_ and wakes
 * changed_; ended_ marks that the reader has finished. readOutputUntil and waitForExit wait on
 * that condition. The destructor kills and reaps a child that is still running, then stops the
 * reader through stop_ and joins it.
 */
#include "harrowlin/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "harrowlin/testing/wait_until.h"

extern char** environ;

namespace harrowlin::testing {
namespace {

// The pointers point into strings, so those strings must outlive the result; the trailing null
// ends the list, as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::optional<std::string>>& environment) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // An inherited variable is kept unless the name before '=' appears in environment, so a
        // name mapped to nullopt is removed from the child's environment.
        if (!environment.contains(variable.substr(0, variable.find('='))))
            variables.push_back(variable);
    }
    for (const auto& [name, value] : environment) {
        if (value) variables.push_back(name + "=" + *value);
    }
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child except as the dup2 copies on stdout and
    // stderr. The parent's write ends close when the constructor returns, so the reader sees end
    // of file once the child, and anything it started, closes them.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    agent::UniqueFd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    agent::UniqueFd errRead(err[0]), errWrite(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // The temporary pointer vectors live until the end of this statement, which is long enough for
    // posix_spawn. It returns an error number instead of setting errno.
    const int status = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, pointers(argv).data(),
                                     pointers(variables).data());
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        pid_ = -1;
        throw std::system_error(status, std::generic_category(), "posix_spawn " + path);
    }
    reader_ = std::thread(&ChildProcess::drain, this, std::move(outRead), std::move(errRead));
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Something the child started may still hold the pipes open.
    stop_.signal();
    reader_.join();
}

std::string ChildProcess::readOutputUntil(const std::string& marker,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The marker is checked again after the wait, because the wait also ends when the pipes close
    // without the marker having appeared.
    if (!changed_.wait_for(lock, timeout,
                           [&] { return ended_ || output_.find(marker) != std::string::npos; }) ||
        output_.find(marker) == std::string::npos) {
        throw std::runtime_error("no \"" + marker + "\" from the child; its output:\n" + output_ +
                                 "\nits errors:\n" + errors_);
    }
    // Returns all output so far, which may run past the marker.
    return output_;
}

void ChildProcess::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    // Polls every 10 ms without blocking. The result is the raw wait status, to be read with
    // WIFEXITED and related macros, and setting pid_ to -1 afterwards keeps the destructor from
    // killing a reaped pid.
    if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout, 10ms))
        return std::nullopt;
    pid_ = -1;
    // Whatever the child wrote last is still in the pipes; they end with it unless something it
    // started holds them.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 1s, [&] { return ended_; });
    return status;
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string ChildProcess::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

void ChildProcess::drain(agent::UniqueFd out, agent::UniqueFd err) {
    agent::UniqueFd* pipes[2] = {&out, &err};
    std::string* kept[2] = {&output_, &errors_};
    while (out || err) {
        // A pipe that has been reset has fd -1, which poll ignores; the stop event ends the loop
        // even if data is still unread.
        pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // the pipes cannot be watched any more: what came so far is what the test sees
        }
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // An interrupted read is retried on the next poll.
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (n > 0)
                kept[i]->append(buffer, static_cast<std::size_t>(n));
            else
                pipes[i]->reset();  // the end, or an error no retry mends; poll skips it from now
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool processGone(pid_t pid, std::chrono::milliseconds timeout) {
    // A zombie still counts as existing, so this holds only once the process has been reaped.
    return waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, timeout);
}

long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // A line such as "VmRSS:    1234 kB" gives 1234, because std::stol skips the spaces and
        // stops at " kB". The result is -1 when the field or the file is missing.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace harrowlin::testing
