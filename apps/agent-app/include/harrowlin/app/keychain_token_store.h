#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "harrowlin/app/account_controller.h"

namespace harrowlin::app {

// Keeps the token pair in the user's keyring (the Secret Service, through libsecret): one item
// with the attributes "service" and "account", holding the tokens as compact JSON. Saving replaces
// the item; a keyring that is absent or unreadable reads as no stored sign-in, one that holds the
// item locked throws TokenStoreLocked. Calls block the calling thread for the D-Bus round trips; a
// locked keyring is never unlocked from here, so no prompt can hold the caller.
class KeychainTokenStore final : public TokenStoring {
  public:
    // The item could not be stored: `keychain` with the Secret Service's error code and message,
    // or `encodeFailed`.
    class StoreError : public std::runtime_error {
      public:
        enum class Case { keychain, encodeFailed };
        static StoreError keychain(std::int32_t status, const std::string& message);
        static StoreError encodeFailed();
        Case kind() const { return kind_; }
        std::int32_t status() const { return status_; }

      private:
        StoreError(Case kind, std::int32_t status, const std::string& text);
        Case kind_;
        std::int32_t status_;
    };

    static constexpr const char* kService = "kr.co.tollimark.harrowlin.agent";
    static constexpr const char* kAccount = "auth-tokens";

    KeychainTokenStore(std::string service = kService, std::string account = kAccount);

    void save(const sdk::AuthTokens& tokens) override;
    std::optional<sdk::AuthTokens> load() override;
    void clear() override;

  private:
    std::string service_;
    std::string account_;
};

}  // namespace harrowlin::app
