#pragma once

#include "harrowlin/program/service_log.h"

namespace harrowlin::relay {

// The relay program's log, on standard output; it never holds the relay up.
program::ServiceLog& relayLog();

}  // namespace harrowlin::relay
