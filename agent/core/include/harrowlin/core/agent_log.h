#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace harrowlin::agent {

// A component's logger: the system log (syslog, identity kAgentLogSubsystem, the category in the
// line) plus an optional console mirror. Immutable; safe to call from any thread at once.
class AgentLog {
  public:
    static constexpr std::string_view kSubsystem = "kr.co.tollimark.harrowlin.agent";

    explicit AgentLog(std::string category, bool mirrorToConsole = true);

    const std::string& category() const { return category_; }
    bool mirrorToConsole() const { return mirrorToConsole_; }

    // Info level; mirrored as an "INFO" line on standard output.
    void info(std::string_view message) const;
    // Warning level, for what the agent goes on without; mirrored as a "WARNING" line on
    // standard error.
    void warning(std::string_view message) const;
    // Error level; mirrored as an "ERROR" line on standard error.
    void error(std::string_view message) const;
    // Debug level, system log only; never mirrored.
    void debug(std::string_view message) const;

    // Writes the text to the console stream fd (standard output or error) without blocking for
    // longer than `patience`: what a full or closed stream does not take by then is dropped.
    // Any thread.
    static void writeToConsole(int fd, std::string_view text,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(0));

    // The mirrored line without its line feed: "HH:MM:SS [LEVEL] category: message".
    static std::string consoleLine(const std::tm& localTime, std::string_view level,
                                   std::string_view category, std::string_view message);

  private:
    std::string category_;
    bool mirrorToConsole_;
};

}  // namespace harrowlin::agent
