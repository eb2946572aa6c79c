// The account side where the SDK's account-service clients are not part of the build: sign-in and
// registration fail with a message, and no sign-in is stored.

#include <stdexcept>

#include "harrowlin/app/account_parts.h"

namespace harrowlin::app {
namespace {

class UnavailableAuthenticator final : public AccountAuthenticating {
  public:
    asio::awaitable<sdk::AuthTokens> login(std::string, std::string) override {
        throw std::runtime_error("account sign-in is not available in this build");
        co_return sdk::AuthTokens{};
    }
};

class UnavailableRegistrar final : public DeviceRegistering {
  public:
    asio::awaitable<sdk::DeviceSummary> registerDevice(std::string, std::string, std::string,
                                                       std::optional<std::string>) override {
        throw std::runtime_error("device registration is not available in this build");
        co_return sdk::DeviceSummary{};
    }
};

class NoTokenStore final : public TokenStoring {
  public:
    void save(const sdk::AuthTokens&) override {}
    std::optional<sdk::AuthTokens> load() override { return std::nullopt; }
    void clear() override {}
};

}  // namespace

void addLiveAccountParts(AgentAppCoordinator::Parts& parts) {
    parts.authenticator = std::make_unique<UnavailableAuthenticator>();
    parts.registrar = std::make_unique<UnavailableRegistrar>();
    parts.tokenStore = std::make_unique<NoTokenStore>();
}

}  // namespace harrowlin::app
