#include "harrowlin/core/agent_log.h"

#include <limits.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace harrowlin::agent {
namespace {

void openSystemLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        // openlog keeps the pointer, so the identity must outlive every syslog call.
        static const std::string identity(AgentLog::kSubsystem);
        openlog(identity.c_str(), LOG_PID, LOG_USER);
    });
}

void toSystemLog(int priority, std::string_view category, std::string_view message) {
    openSystemLog();
    syslog(priority, "%.*s: %.*s", static_cast<int>(category.size()), category.data(),
           static_cast<int>(message.size()), message.data());
}

}  // namespace

void AgentLog::writeToConsole(int fd, std::string_view text, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The lock keeps lines whole and in arrival order among the agent's own writers.
    static std::mutex mutexes[3];
    std::lock_guard lock(mutexes[fd == STDERR_FILENO ? 2 : 1]);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // The descriptor may be shared with other programs, so it is not switched to
        // non-blocking; it is asked instead. A pipe or terminal that reports room takes a write
        // of up to PIPE_BUF bytes without blocking.
        pollfd ready{fd, POLLOUT, 0};
        int polled;
        do {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            polled =
                ::poll(&ready, 1,
                       static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
        } while (polled < 0 && errno == EINTR);
        if (polled <= 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
            (ready.revents & POLLOUT) == 0) {
            return;  // full or closed: the rest is dropped; the system log has the line
        }
        const ssize_t n = ::write(fd, data, std::min<std::size_t>(left, PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

namespace {

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) tm = std::tm{};  // unknown components print as 00
    return tm;
}

}  // namespace

AgentLog::AgentLog(std::string category, bool mirrorToConsole)
    : category_(std::move(category)), mirrorToConsole_(mirrorToConsole) {}

std::string AgentLog::consoleLine(const std::tm& t, std::string_view level,
                                  std::string_view category, std::string_view message) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    std::string line;
    line.reserve(16 + level.size() + category.size() + message.size());
    line.append(stamp).append(" [").append(level).append("] ");
    line.append(category).append(": ").append(message);
    return line;
}

void AgentLog::info(std::string_view message) const {
    toSystemLog(LOG_INFO, category_, message);
    if (mirrorToConsole_)
        writeToConsole(STDOUT_FILENO, consoleLine(localNow(), "INFO", category_, message) + '\n');
}

void AgentLog::warning(std::string_view message) const {
    toSystemLog(LOG_WARNING, category_, message);
    if (mirrorToConsole_)
        writeToConsole(STDERR_FILENO,
                       consoleLine(localNow(), "WARNING", category_, message) + '\n');
}

void AgentLog::error(std::string_view message) const {
    toSystemLog(LOG_ERR, category_, message);
    if (mirrorToConsole_)
        writeToConsole(STDERR_FILENO, consoleLine(localNow(), "ERROR", category_, message) + '\n');
}

void AgentLog::debug(std::string_view message) const {
    toSystemLog(LOG_DEBUG, category_, message);
}

}  // namespace harrowlin::agent
