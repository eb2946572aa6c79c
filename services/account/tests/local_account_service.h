#pragma once

// The harrowlin-account program on loopback for the tests of its clients (the user defines
// HARROWLIN_ACCOUNT_PATH and adds this folder to its include path): its database and keys in a
// temporary folder of its own, GitHub and Google played by FakeProviders.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_providers.h"
#include "harrowlin/testing/account_process.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::testing {

class LocalAccountService {
  public:
    // The key the service signs relay tokens with, as the relay's key file holds it.
    static constexpr std::string_view kRelayKey = "relay-token-key-of-the-client-tests";

    // The OAuth applications the service and the providers know: the tests' own, or those given
    // (the tray application's configured ones, say).
    explicit LocalAccountService(std::string gitHubClientID = FakeProviders::kGitHubClientId,
                                 std::string googleClientID = FakeProviders::kGoogleClientId)
        : providers_(std::move(gitHubClientID), std::move(googleClientID)), process_(arguments()) {}

    // "http://127.0.0.1:<port>"
    std::string baseURL() const { return process_.baseURL(); }
    std::uint16_t port() const { return process_.port(); }
    FakeProviders& providers() { return providers_; }

  private:
    // Writes the key files, and returns the options that name them, the database and the
    // providers.
    std::vector<std::string> arguments() const {
        std::ofstream(directory_ / "relay.key") << kRelayKey << '\n';
        std::ofstream(directory_ / "github.secret") << FakeProviders::kGitHubSecret << '\n';
        std::vector<std::string> arguments = {"--database",
                                              directory_ / "account.sqlite",
                                              "--relay-token-key",
                                              directory_ / "relay.key",
                                              "--github-client-secret-file",
                                              directory_ / "github.secret"};
        for (const auto& option : providers_.options()) arguments.push_back(option);
        return arguments;
    }

    TemporaryDirectory directory_;
    FakeProviders providers_;
    AccountProcess process_;
};

}  // namespace harrowlin::testing
