#include "harrowlin/net/thread_check.h"

#include <cstdio>
#include <cstdlib>

namespace harrowlin {

// Reports a failed thread check on stderr, naming the expected thread and the source location,
// then aborts the process.
void threadCheckFailed(const char* expected, const boost::source_location& where) {
    std::fprintf(stderr, "thread check failed: %s, at %s:%u in %s\n", expected, where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name());
    std::abort();
}

}  // namespace harrowlin
