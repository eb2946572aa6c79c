#pragma once

// A service program (the relay, the account service) as a child process for tests and
// benchmarks: started with --listen 127.0.0.1:<port> and extra arguments, its address read from
// the line in which it says where it listens.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/testing/child_process.h"

namespace harrowlin::testing {

class ServiceProcess {
  public:
    // What tells one service from another: its program, its name in failures, and the URL
    // schemes it serves without and with TLS.
    struct Kind {
        std::string path;
        std::string name;
        std::string plainScheme;
        std::string tlsScheme;
    };

    ServiceProcess(const Kind& kind, std::vector<std::string> extra, std::uint16_t port,
                   const std::map<std::string, std::optional<std::string>>& environment)
        : process_(kind.path, withListen(std::move(extra), port), environment),
          tlsScheme_(kind.tlsScheme) {
        const std::string output = process_.readOutputUntil("\n", std::chrono::seconds(20));
        std::smatch match;
        if (!std::regex_search(output, match,
                               std::regex("listening on (" + kind.plainScheme + "|" +
                                          kind.tlsScheme + ")://127\\.0\\.0\\.[0-9]+:([0-9]+)"))) {
            throw std::runtime_error(kind.name + " did not say where it listens: " + output +
                                     process_.errors());
        }
        scheme_ = match[1];
        port_ = static_cast<std::uint16_t>(std::stoi(match[2]));
    }

    std::uint16_t port() const { return port_; }
    // "<scheme>://127.0.0.1:<port>", or with TLS "<scheme>://localhost:<port>", the test
    // certificate's name.
    std::string baseURL() const {
        return scheme_ + "://" + (scheme_ == tlsScheme_ ? "localhost" : "127.0.0.1") + ":" +
               std::to_string(port_);
    }
    ChildProcess& process() { return process_; }

  private:
    static std::vector<std::string> withListen(std::vector<std::string> extra, std::uint16_t port) {
        extra.insert(extra.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
        return extra;
    }

    ChildProcess process_;
    std::string tlsScheme_;
    std::string scheme_;
    std::uint16_t port_ = 0;
};

}  // namespace harrowlin::testing
