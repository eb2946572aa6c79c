#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/app/background_executor.h"
#include "harrowlin/sdk/account_records.h"

namespace harrowlin::app {

// Exchanges an identity provider's credential for the account's tokens.
class AccountAuthenticating {
  public:
    virtual ~AccountAuthenticating() = default;
    virtual asio::awaitable<sdk::AuthTokens> login(std::string provider, std::string token) = 0;
};

// Registers a device in the account's registry.
class DeviceRegistering {
  public:
    virtual ~DeviceRegistering() = default;
    virtual asio::awaitable<sdk::DeviceSummary> registerDevice(
        std::string accessToken, std::string name, std::string platform,
        std::optional<std::string> pairingCode) = 0;
};

// Keeps the token pair between runs. Called on the main thread, which it may block briefly.
class TokenStoring {
  public:
    virtual ~TokenStoring() = default;
    // Replaces what is stored; throws when the tokens could not be stored.
    virtual void save(const sdk::AuthTokens& tokens) = 0;
    // What is stored; nothing when nothing is or it cannot be read.
    virtual std::optional<sdk::AuthTokens> load() = 0;
    // Removes what is stored; a failure is ignored.
    virtual void clear() = 0;
};

// The name this computer is registered under: the pretty host name that hostnamectl sets (in
// /etc/machine-info), else the host name.
std::string defaultDeviceName();
// PRETTY_HOSTNAME of a machine-info file's text (shell-style assignments), if set and not empty.
std::optional<std::string> prettyHostName(const std::string& machineInfo);

// The account behind the panel's account section: the signed-in identity, this computer's
// registration, and the sign-in and registration in progress. Main thread only; the network
// operations run on a thread of the controller's own and finish as main-thread events, so two
// of them may interleave (the later finishing one decides isWorking last).
class AccountController : public QObject {
    Q_OBJECT

  public:
    AccountController(std::unique_ptr<AccountAuthenticating> authenticator,
                      std::unique_ptr<DeviceRegistering> registrar,
                      std::unique_ptr<TokenStoring> tokenStore,
                      std::function<std::optional<std::string>()> pairingCodeProvider,
                      std::function<std::string()> deviceNameProvider = defaultDeviceName,
                      QObject* parent = nullptr);
    ~AccountController() override;

    // Signed in exactly when present: the user's e-mail, else display name, else id.
    const std::optional<std::string>& email() const { return email_; }
    // The name this computer was registered under in this run.
    const std::optional<std::string>& registeredDeviceName() const { return registeredDeviceName_; }
    bool isWorking() const { return isWorking_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }

    // Shows the stored sign-in, if any; no network request.
    void restore();
    // Signs in with the provider's credential, stores the tokens and registers this computer.
    // Failures land in errorMessage. done, if given, runs when the sequence has ended.
    void completeSignIn(std::string provider, std::string token, std::function<void()> done = {});
    void completeAppleSignIn(std::string idToken);
    // Registers this computer with the stored access token, if signed in.
    void registerThisMacIfSignedIn(std::function<void()> done = {});
    // Forgets the stored sign-in; no request to the account service.
    void signOut();

  signals:
    // Any published field changed.
    void changed();

  private:
    // Registers with the token; calls done(failure) on the main thread.
    void registerThisMac(std::string accessToken, std::function<void(std::exception_ptr)> done);
    void setEmail(std::optional<std::string> value);
    void setRegisteredDeviceName(std::optional<std::string> value);
    void setWorking(bool value);
    void setErrorMessage(std::optional<std::string> value);

    std::optional<std::string> email_;
    std::optional<std::string> registeredDeviceName_;
    bool isWorking_ = false;
    std::optional<std::string> errorMessage_;

    std::unique_ptr<AccountAuthenticating> authenticator_;
    std::unique_ptr<DeviceRegistering> registrar_;
    std::unique_ptr<TokenStoring> tokenStore_;
    std::function<std::optional<std::string>()> pairingCodeProvider_;
    std::function<std::string()> deviceNameProvider_;
    // Last, so that it is destroyed first: it waits for the requests in flight.
    BackgroundExecutor executor_;
};

}  // namespace harrowlin::app
