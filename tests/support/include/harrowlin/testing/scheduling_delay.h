#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

namespace harrowlin::testing {

// How long the machine kept threads from running although they were ready to: the run-queue
// wait that the kernel accounts for each thread. A test that checks a deadline on the wall clock
// takes off what the threads it depends on waited meanwhile, so that a busy machine does not
// fail it while lateness of the code's own making still does.
//
// The wait so far, summed over the threads of process pid whose name is threadName (every thread
// when empty). Zero where the kernel keeps no such account, or the process has gone.
std::chrono::nanoseconds runQueueWait(pid_t pid, std::string_view threadName = {});

}  // namespace harrowlin::testing
