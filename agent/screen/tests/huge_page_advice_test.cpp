/*
 * Tests huge_page_advice: reading smaps-format text into the address ranges whose VmFlags line
 * carries hg, and withdrawAll taking that advice back from this process's own mappings. The first
 * test parses fixed text. The second advises a real anonymous mapping and reads /proc/self/smaps
 * before and after withdrawAll. It skips when the kernel refuses the advice.
 */
#include "huge_page_advice.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace harrowlin::agent {
namespace {

using huge_page_advice::Range;

// Only the two mappings whose VmFlags include hg are expected, whatever the flag's position in the
// line. Mappings with nh or without the flag are left out.
TEST(HugePageAdviceTest, AdvisedRangesAreTheMappingsFlaggedHg) {
    // Field lines that start with hex letters ("Anonymous", "AnonHugePages", "FilePmdMapped")
    // must not be taken for the next mapping's range.
    std::istringstream smaps(
        "55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0                          [heap]\n"
        "Size:                132 kB\n"
        "Anonymous:             8 kB\n"
        "AnonHugePages:         0 kB\n"
        "VmFlags: rd wr mr mw me ac\n"
        "7f3854200000-7f3854600000 rw-p 00000000 00:00 0 \n"
        "Anonymous:          4096 kB\n"
        "AnonHugePages:      4096 kB\n"
        "FilePmdMapped:         0 kB\n"
        "VmFlags: rd wr mr mw me ac hg\n"
        "7f3856ffe000-7f3856fff000 ---p 00000000 00:00 0 \n"
        "VmFlags: mr mw me nh\n"
        "7f3860000000-7f3860200000 rw-s 00000000 00:01 4 /SYSV00000000 (deleted)\n"
        "VmFlags: rd wr sh mr mw me ms\n"
        "7f3870000000-7f3870800000 rw-p 00000000 00:00 0 \n"
        "VmFlags: rd wr hg mr mw me ac\n");
    EXPECT_EQ(
        huge_page_advice::advisedRanges(smaps),
        (std::vector<Range>{{0x7f3854200000, 0x7f3854600000}, {0x7f3870000000, 0x7f3870800000}}));
}

TEST(HugePageAdviceTest, WithdrawAllTakesTheAdviceBackFromThisProcess) {
    // 4 MiB, large enough to hold whole 2 MiB huge pages.
    constexpr std::size_t kSize = 4 << 20;
    void* memory =
        ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    // The mapping is unmapped before skipping so that it isn't left behind.
    if (::madvise(memory, kSize, MADV_HUGEPAGE) != 0) {
        ::munmap(memory, kSize);
        GTEST_SKIP() << "this kernel takes no huge-page advice";
    }
    const Range ours{reinterpret_cast<std::uintptr_t>(memory),
                     reinterpret_cast<std::uintptr_t>(memory) + kSize};
    const auto advised = [] {
        std::ifstream smaps("/proc/self/smaps");
        return huge_page_advice::advisedRanges(smaps);
    };
    // Checks for a range that covers ours, not one equal to it, because the kernel may merge the
    // mapping with a neighbour that has the same flags.
    const auto contains = [](const std::vector<Range>& ranges, const Range& range) {
        return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
            return r.start <= range.start && range.end <= r.end;
        });
    };
    EXPECT_TRUE(contains(advised(), ours));

    // After withdrawal, no advised range may still cover the mapping.
    huge_page_advice::withdrawAll();
    EXPECT_FALSE(contains(advised(), ours));
    ::munmap(memory, kSize);
}

}  // namespace
}  // namespace harrowlin::agent
