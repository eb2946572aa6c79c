#pragma once

// The harrowlin-relay program as a child process for tests and benchmarks: started on a port of
// its own choosing on 127.0.0.1, its address read from what it prints.

#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/testing/child_process.h"

namespace harrowlin::testing {

class RelayProcess {
  public:
    // Runs the relay with --listen host:port and the extra arguments.
    explicit RelayProcess(std::vector<std::string> extra = {}, std::uint16_t port = 0,
                          std::map<std::string, std::optional<std::string>> environment = {})
        : process_(HARROWLIN_RELAY_PATH, withListen(std::move(extra), port), environment) {
        const std::string output = process_.readOutputUntil("\n", std::chrono::seconds(20));
        std::smatch match;
        if (!std::regex_search(output, match,
                               std::regex("listening on (wss?)://127\\.0\\.0\\.1:([0-9]+)"))) {
            throw std::runtime_error("the relay did not say where it listens: " + output +
                                     process_.errors());
        }
        scheme_ = match[1];
        port_ = static_cast<std::uint16_t>(std::stoi(match[2]));
    }

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:<port>" (or wss://localhost:<port> for a TLS relay, the certificate's name).
    std::string baseURL() const {
        return scheme_ + "://" + (scheme_ == "wss" ? "localhost" : "127.0.0.1") + ":" +
               std::to_string(port_);
    }
    ChildProcess& process() { return process_; }

  private:
    static std::vector<std::string> withListen(std::vector<std::string> extra, std::uint16_t port) {
        extra.insert(extra.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
        return extra;
    }

    ChildProcess process_;
    std::string scheme_;
    std::uint16_t port_ = 0;
};

}  // namespace harrowlin::testing
