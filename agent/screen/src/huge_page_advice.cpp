#include "huge_page_advice.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace harrowlin::agent::huge_page_advice {

std::vector<Range> advisedRanges(std::istream& smaps) {
    std::vector<Range> ranges;
    std::optional<Range> mapping;
    std::string line;
    while (std::getline(smaps, line)) {
        // A mapping's first line starts with its address range; the lines of its fields follow.
        std::uintptr_t start = 0, end = 0;
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %n", &start, &end, &consumed) ==
                2 &&
            consumed > 0) {
            mapping = Range{start, end};
            continue;
        }
        if (mapping && line.starts_with("VmFlags:") &&
            (line + ' ').find(" hg ") != std::string::npos)
            ranges.push_back(*mapping);
    }
    return ranges;
}

void withdrawAll() {
    std::ifstream smaps("/proc/self/smaps");
    for (const Range& range : advisedRanges(smaps)) {
        // A mapping that went away meanwhile fails with ENOMEM; nothing to take back then.
        ::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_NOHUGEPAGE);
    }
}

}  // namespace harrowlin::agent::huge_page_advice
