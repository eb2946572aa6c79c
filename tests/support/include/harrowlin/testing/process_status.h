#pragma once

// What tests read about a process from /proc: its memory, for bounds measured as the system sees
// them.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace harrowlin::testing {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Whether resident memory says what the program holds: under the sanitizers their shadow memory
// and quarantine of freed blocks outweigh it.
inline constexpr bool kResidentMemoryMeaningful =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// The resident memory of a process in KiB, this one's by default.
inline long residentKiB(pid_t pid = ::getpid()) {
    return statusKiB(pid, "VmRSS");
}

}  // namespace harrowlin::testing
