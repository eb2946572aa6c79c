#include "harrowlin/testing/scheduling_delay.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace harrowlin::testing {

std::chrono::nanoseconds runQueueWait(pid_t pid, std::string_view threadName) {
    std::uint64_t total = 0;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (!threadName.empty()) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            if (name != threadName) continue;
        }
        // Time on the CPU, time waiting for it, time slices; all in nanoseconds but the last.
        std::uint64_t running = 0, waiting = 0;
        if (std::ifstream(task.path() / "schedstat") >> running >> waiting) total += waiting;
    }
    return std::chrono::nanoseconds(total);
}

}  // namespace harrowlin::testing
