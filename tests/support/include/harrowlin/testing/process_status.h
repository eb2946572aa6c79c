#pragma once

// A process's memory as the system sees it, for bounds that tests measure that way.

#include <unistd.h>

#include "harrowlin/testing/child_process.h"

namespace harrowlin::testing {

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
