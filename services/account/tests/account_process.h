#pragma once

// The harrowlin-account program as a child process for tests and benchmarks: started on a port of
// its own choosing on 127.0.0.1, its address read from what it prints.

#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/testing/child_process.h"

namespace harrowlin::testing {

class AccountProcess {
  public:
    // Runs the service with --listen 127.0.0.1:0 and the extra arguments.
    explicit AccountProcess(std::vector<std::string> extra,
                            std::map<std::string, std::optional<std::string>> environment = {})
        : process_(HARROWLIN_ACCOUNT_PATH, withListen(std::move(extra)), environment) {
        const std::string output = process_.readOutputUntil("\n", std::chrono::seconds(20));
        std::smatch match;
        if (!std::regex_search(output, match,
                               std::regex("listening on (https?)://127\\.0\\.0\\.1:([0-9]+)"))) {
            throw std::runtime_error("the account service did not say where it listens: " + output +
                                     process_.errors());
        }
        scheme_ = match[1];
        port_ = static_cast<std::uint16_t>(std::stoi(match[2]));
    }

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https://localhost:<port> with TLS, the certificate's name).
    std::string baseURL() const {
        return scheme_ + "://" + (scheme_ == "https" ? "localhost" : "127.0.0.1") + ":" +
               std::to_string(port_);
    }
    ChildProcess& process() { return process_; }

  private:
    static std::vector<std::string> withListen(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--listen", "127.0.0.1:0"});
        return extra;
    }

    ChildProcess process_;
    std::string scheme_;
    std::uint16_t port_ = 0;
};

}  // namespace harrowlin::testing
