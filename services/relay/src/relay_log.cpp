/*
 * Makes the relay's log on standard output on first use and hands out that one log.
 */
#include "relay_log.h"

#include <unistd.h>

namespace harrowlin::relay {

program::ServiceLog& relayLog() {
    static program::ServiceLog log(STDOUT_FILENO, "relay");
    return log;
}

}  // namespace harrowlin::relay
