#include "harrowlin/core/process_memory.h"

#include <malloc.h>

namespace harrowlin::agent::process_memory {
namespace {

constexpr int kOwnMappingBytes = 1024 * 1024;
constexpr int kTrimBytes = 1024 * 1024;
constexpr int kArenas = 4;

}  // namespace

void boundAllocator() {
    // mallopt fails only for an unknown parameter or a value out of range, which these are not;
    // an allocator left at its defaults would still serve.
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    ::mallopt(M_TRIM_THRESHOLD, kTrimBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
}

void giveBack() {
    ::malloc_trim(0);
}

}  // namespace harrowlin::agent::process_memory
