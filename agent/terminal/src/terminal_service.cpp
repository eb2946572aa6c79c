#include "harrowlin/terminal/terminal_service.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>

#include "child_process.h"
#include "harrowlin/core/posix_file.h"

namespace harrowlin::agent {
namespace {

struct Pipe {
    UniqueFd read, write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2", "");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool isValidUtf8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t codePoint;
        utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &codePoint);
        if (n <= 0) return false;
        bytes += n;
        left -= n;
    }
    return true;
}

// Reads both pipes to their ends together, so that a command filling one of them while the other
// is still open never stalls.
void drain(Pipe& out, std::string& outText, Pipe& err, std::string& errText) {
    struct Stream {
        int fd;
        std::string* text;
    } streams[2] = {{out.read.get(), &outText}, {err.read.get(), &errText}};
    char buffer[65536];
    int open = 2;
    while (open > 0) {
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) fds[i] = {streams[i].fd, POLLIN, 0};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw systemError("poll", "command output");
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // end of stream, or a read error that no retry would mend
                streams[i].fd = -1;
                --open;
                continue;
            }
            streams[i].text->append(buffer, static_cast<std::size_t>(n));
        }
    }
}

TerminalService::CommandResult runNow(const std::string& command, const std::string& shell) {
    Pipe out = makePipe();
    Pipe err = makePipe();
    detail::SpawnActions actions;
    actions.dup2(out.write.get(), STDOUT_FILENO);
    actions.dup2(err.write.get(), STDERR_FILENO);
    pid_t pid = detail::spawnProcess(shell, {shell, "-lc", command}, actions, false);
    out.write.reset();
    err.write.reset();

    TerminalService::CommandResult result;
    try {
        drain(out, result.stdout, err, result.stderr);
    } catch (...) {
        detail::waitForExit(pid);  // poll cannot fail on two valid descriptors; reap all the same
        throw;
    }
    result.exitCode = detail::waitForExit(pid);
    if (!isValidUtf8(result.stdout)) result.stdout.clear();
    if (!isValidUtf8(result.stderr)) result.stderr.clear();
    return result;
}

}  // namespace

TerminalService::TerminalService() = default;

asio::awaitable<void> TerminalService::start() {
    return runOn(queue_.executor(), [this] { log_.info("terminal-service started"); });
}

asio::awaitable<void> TerminalService::stop() {
    return runOn(queue_.executor(), [this] { log_.info("terminal-service stopped"); });
}

asio::awaitable<TerminalService::CommandResult> TerminalService::run(std::string command, std::string shell) {
    return runOn(queue_.executor(),
                 [command = std::move(command), shell = std::move(shell)] { return runNow(command, shell); });
}

}  // namespace harrowlin::agent
