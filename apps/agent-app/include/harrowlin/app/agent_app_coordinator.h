#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "harrowlin/app/account_controller.h"
#include "harrowlin/app/agent_controller.h"
#include "harrowlin/app/settings_controller.h"

namespace harrowlin::app {

// The browser sign-ins: each opens the provider's page, waits for the callback URL that the
// application hands over through deliver(), and completes the sign-in on the account controller,
// which also shows how many wait for the browser. A cancelled browser step ends the sign-in
// without a message; a browser that cannot be opened says so in the account's error.
class SignInFlows {
  public:
    virtual ~SignInFlows() = default;
    virtual void signInWithGitHub(AccountController& account) = 0;
    virtual void signInWithGoogle(AccountController& account) = 0;
    // Hands a sign-in callback URL to the sign-in waiting for it; false when it is no sign-in
    // callback (any other URL, a control URL of the same scheme included, is not taken).
    virtual bool deliver(const std::string& url) = 0;
    // Ends every sign-in that waits for the browser.
    virtual void cancel() = 0;
};

// The application's spine: builds and holds the agent controller, the settings and account
// controllers and the sign-ins, keeps the status file in step with the agent, and carries out the
// control URLs. Main thread only.
class AgentAppCoordinator : public QObject {
    Q_OBJECT

  public:
    // What the coordinator is built from; liveParts() gives the real ones.
    struct Parts {
        std::unique_ptr<AgentServer> server;
        std::unique_ptr<LoginItem> loginItem;
        std::unique_ptr<SystemAccess> system;
        std::unique_ptr<AccountAuthenticating> authenticator;
        std::unique_ptr<DeviceRegistering> registrar;
        std::unique_ptr<TokenStoring> tokenStore;
        std::function<std::string()> deviceNameProvider = defaultDeviceName;
        std::unique_ptr<SignInFlows> signIn;
        // Ends the application; the Qt event loop's quit unless a test says otherwise.
        std::function<void()> terminate;
    };

    // The agent on control port 47800 (HARROWLIN_CONTROL_PORT overrides it), the autostart entry,
    // the X11 session, the account service at AppConfig's URLs, the keyring and the browser.
    static Parts liveParts();

    // The one coordinator of the process, built from liveParts() on first use and never released.
    static AgentAppCoordinator& shared();

    explicit AgentAppCoordinator(Parts parts, QObject* parent = nullptr);
    ~AgentAppCoordinator() override;

    AgentController& controller() { return *controller_; }
    AppSettingsController& settings() { return *settings_; }
    AccountController& account() { return *account_; }

    // Writes the status file from the controller's status: serving, or stopped for every other.
    void writeStatus();
    void signInWithGitHub();
    void signInWithGoogle();
    // Ends the sign-ins that wait for the browser (the panel's cancel).
    void cancelSignIn();
    // Carries out the control command the URL names; an unknown one is ignored.
    void handle(const std::string& url);
    // A URL that reached the application: to the sign-in waiting for that callback, else handle().
    void open(const std::string& url);

  private:
    void onStatus(const AgentController::Status& status);

    std::unique_ptr<AgentController> controller_;
    std::unique_ptr<AppSettingsController> settings_;
    std::unique_ptr<AccountController> account_;
    // After the account, so that it goes first: a sign-in still under way must not complete into
    // a destroyed account controller.
    std::unique_ptr<SignInFlows> signIn_;
    std::function<void()> terminate_;
};

}  // namespace harrowlin::app
