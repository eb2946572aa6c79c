#include "account_log.h"

#include <unistd.h>

namespace harrowlin::account {

// Made on first call and shared by every later caller.
program::ServiceLog& accountLog() {
    static program::ServiceLog log(STDOUT_FILENO, "account");
    return log;
}

}  // namespace harrowlin::account
