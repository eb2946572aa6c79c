#pragma once

#include "harrowlin/program/service_log.h"

namespace harrowlin::account {

// The account service's log, on standard output, read by people and by tests; it never holds the
// service up. It never carries a token, a code or a secret.
program::ServiceLog& accountLog();

}  // namespace harrowlin::account
