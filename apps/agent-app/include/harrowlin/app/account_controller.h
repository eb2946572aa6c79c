#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A sign-in is stored but cannot be read until the user unlocks the store (a keyring left locked
// at login, say).
class TokenStoreLocked : public std::runtime_error {
  public:
    TokenStoreLocked() : std::runtime_error("the keyring holding the sign-in is locked") {}
};

// Keeps the token pair between runs. The account controller calls it on a background thread, one
// call at a time, so a call may block for as long as the store takes.
class TokenStoring {
  public:
    virtual ~TokenStoring() = default;
    // Replaces what is stored; throws when the tokens could not be stored.
    virtual void save(const sdk::AuthTokens& tokens) = 0;
    // What is stored; nothing when nothing is or it cannot be read. Throws TokenStoreLocked when
    // what is stored waits for the user to unlock the store.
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
// operations run on a background queue of the controller's own and finish as main-thread events,
// so two of them may interleave (the later finishing one decides isWorking last). The token
// store's calls run on another queue of its own, one at a time in the order issued, so that a
// keyring that does not answer holds up only the account, never the main thread; their outcomes
// come back as main-thread events too.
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
    // The last read of the store met it locked: a stored sign-in (and the registration that
    // serving makes with it) waits until the user unlocks it.
    bool storeLocked() const { return storeLocked_; }
    // Browser sign-ins waiting for their callback, as the sign-in flows report them.
    int waitingSignIns() const { return waitingSignIns_; }
    void setWaitingSignIns(int count);
    // A sign-in that ended before it reached the account service, for a reason the user must
    // see (no browser could be opened): the message shows as the account's error.
    void signInFailed(std::string message);

    // Shows the stored sign-in, if any, once the store has read it; no network request. Read
    // again (when the panel opens) while the store was locked, it shows the sign-in once unlocked.
    void restore();
    // Signs in with the provider's credential, stores the tokens and registers this computer.
    // Failures land in errorMessage. done, if given, runs when the sequence has ended.
    void completeSignIn(std::string provider, std::string token, std::function<void()> done = {});
    // completeSignIn with provider "apple" and the identity token of that sign-in; the panel
    // offers no such button, but an embedding of the controller may.
    void completeAppleSignIn(std::string idToken, std::function<void()> done = {});
    // Registers this computer with the stored access token, if signed in. Calls made while the
    // read of the tokens waits share it, and the one registration that follows.
    void registerThisMacIfSignedIn(std::function<void()> done = {});
    // Forgets the sign-in at once; the stored tokens are removed after the store calls issued
    // before. No request to the account service.
    void signOut();

  signals:
    // Any published field changed.
    void changed();

  private:
    // Issues a token store call; done gets its outcome on the main thread.
    template <class Call, class Done>
    void store(Call call, Done done);
    // Registers with the token; calls done(failure) on the main thread.
    void registerThisMac(std::string accessToken, std::function<void(std::exception_ptr)> done);
    void setEmail(std::optional<std::string> value);
    void setRegisteredDeviceName(std::optional<std::string> value);
    void setWorking(bool value);
    void setErrorMessage(std::optional<std::string> value);
    void setStoreLocked(bool value);
    // The outcome of a read of the stored tokens: whether the store was locked, and, while signed
    // out in this run, the stored identity. Whether there are tokens to use.
    bool noteRead(std::exception_ptr failure, const std::optional<sdk::AuthTokens>& tokens);

    std::optional<std::string> email_;
    std::optional<std::string> registeredDeviceName_;
    bool isWorking_ = false;
    std::optional<std::string> errorMessage_;
    bool storeLocked_ = false;
    int waitingSignIns_ = 0;

    std::unique_ptr<AccountAuthenticating> authenticator_;
    std::unique_ptr<DeviceRegistering> registrar_;
    std::unique_ptr<TokenStoring> tokenStore_;
    std::function<std::optional<std::string>()> pairingCodeProvider_;
    std::function<std::string()> deviceNameProvider_;
    // The token store's calls; after the store, so that it is destroyed first.
    BackgroundExecutor storeQueue_;
    // Sign-outs so far: a store outcome from before the latest sign-out no longer speaks for the
    // account.
    std::uint64_t signOuts_ = 0;
    // The callers of the registration read that is the last store call issued, while it waits.
    std::shared_ptr<std::vector<std::function<void()>>> pendingRead_;
    // Last, so that it is destroyed first: it waits for the requests in flight.
    BackgroundExecutor executor_;
};

}  // namespace harrowlin::app
