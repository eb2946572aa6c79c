#pragma once

// What the program benchmarks read about a process they run: times and its /proc fields.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

namespace harrowlin::bench {

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace harrowlin::bench
