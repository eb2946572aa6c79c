#pragma once

#include <cstdint>
#include <istream>
#include <vector>

namespace harrowlin::agent::huge_page_advice {

struct Range {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;  // one past the last byte

    bool operator==(const Range&) const = default;
};

// The mappings of a /proc/<pid>/smaps listing that were advised to use transparent huge pages
// (the "hg" flag).
std::vector<Range> advisedRanges(std::istream& smaps);

// Takes the huge-page advice back from every mapping of this process that carries it.
//
// x264 advises huge pages for each of its buffers of 1.75 MiB or more. A huge page is resident
// whole as soon as one byte of it is written, and most of x264's bitstream buffers (one per slice
// thread, about 3 MB each at 1080p) and of its output buffer never are: with the advice a 1080p
// stream kept about 10 MiB more resident, for no measurable gain in speed. Called right after an
// encoder is opened, before those buffers are first written. Only this process's mappings change;
// switching huge pages off for the whole process instead would also switch them off for every
// program started from its terminals, which inherit that setting.
void withdrawAll();

}  // namespace harrowlin::agent::huge_page_advice
