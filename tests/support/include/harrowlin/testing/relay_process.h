#pragma once

// The harrowlin-relay program as a child process for tests and benchmarks (the user defines
// HARROWLIN_RELAY_PATH): started on 127.0.0.1, its address read from what it prints.

#include "harrowlin/testing/service_process.h"

namespace harrowlin::testing {

class RelayProcess : public ServiceProcess {
  public:
    // Runs the relay with --listen 127.0.0.1:port (0: one of its own choosing) and the extra
    // arguments. baseURL() is ws://127.0.0.1:<port>, or wss://localhost:<port> with TLS.
    explicit RelayProcess(std::vector<std::string> extra = {}, std::uint16_t port = 0,
                          std::map<std::string, std::optional<std::string>> environment = {})
        : ServiceProcess({HARROWLIN_RELAY_PATH, "the relay", "ws", "wss"}, std::move(extra), port,
                         environment) {}
};

}  // namespace harrowlin::testing
