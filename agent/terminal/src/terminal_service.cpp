#include "harrowlin/terminal/terminal_service.h"

#include <utf8proc.h>

#include "harrowlin/core/child_process.h"

namespace harrowlin::agent {
namespace {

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

TerminalService::CommandResult runNow(const std::string& command, const std::string& shell) {
    ProcessResult ran = runProcess(shell, {shell, "-lc", command});
    TerminalService::CommandResult result;
    result.exitCode = ran.status;
    result.stdout.assign(ran.stdout.begin(), ran.stdout.end());
    result.stderr.assign(ran.stderr.begin(), ran.stderr.end());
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
