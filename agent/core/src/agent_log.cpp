#include "harrowlin/core/agent_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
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

// Writes the whole line with one write call in the common case; the lock keeps lines whole and in
// arrival order even when the stream accepts only part of a line at a time.
void writeLine(int fd, const std::string& line) {
    static std::mutex mutexes[3];
    std::lock_guard lock(mutexes[fd == STDERR_FILENO ? 2 : 1]);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console must not take the agent down; the system log has the line
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) tm = std::tm{};  // unknown components print as 00
    return tm;
}

}  // namespace

AgentLog::AgentLog(std::string category, bool mirrorToConsole)
    : category_(std::move(category)), mirrorToConsole_(mirrorToConsole) {}

std::string AgentLog::consoleLine(const std::tm& t, std::string_view level, std::string_view category,
                                  std::string_view message) {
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
    if (mirrorToConsole_) writeLine(STDOUT_FILENO, consoleLine(localNow(), "INFO", category_, message) + '\n');
}

void AgentLog::error(std::string_view message) const {
    toSystemLog(LOG_ERR, category_, message);
    if (mirrorToConsole_) writeLine(STDERR_FILENO, consoleLine(localNow(), "ERROR", category_, message) + '\n');
}

void AgentLog::debug(std::string_view message) const { toSystemLog(LOG_DEBUG, category_, message); }

}  // namespace harrowlin::agent
