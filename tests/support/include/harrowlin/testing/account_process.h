#pragma once

// The harrowlin-account program as a child process for tests and benchmarks (the user defines
// HARROWLIN_ACCOUNT_PATH): started on 127.0.0.1, its address read from what it prints.

#include "harrowlin/testing/service_process.h"

namespace harrowlin::testing {

class AccountProcess : public ServiceProcess {
  public:
    // Runs the service with --listen 127.0.0.1:0 and the extra arguments. baseURL() is
    // http://127.0.0.1:<port>, or https://localhost:<port> with TLS.
    explicit AccountProcess(std::vector<std::string> extra,
                            std::map<std::string, std::optional<std::string>> environment = {})
        : ServiceProcess({HARROWLIN_ACCOUNT_PATH, "the account service", "http", "https"},
                         std::move(extra), 0, environment) {}
};

}  // namespace harrowlin::testing
