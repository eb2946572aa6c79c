#pragma once

// What the program benchmarks read about a process they run: times and its /proc fields.

#include <chrono>

#include "harrowlin/testing/child_process.h"

namespace harrowlin::bench {

inline double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
using testing::statusKiB;

}  // namespace harrowlin::bench
