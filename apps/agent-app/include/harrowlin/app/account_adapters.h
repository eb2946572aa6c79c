#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "harrowlin/app/agent_app_coordinator.h"
#include "harrowlin/sdk/http_session.h"
#include "harrowlin/sdk/oauth_providers.h"
#include "harrowlin/sdk/oauth_web_flow.h"

namespace harrowlin::app {

// Sign-in over the SDK's AuthClient at the base URL; a client per call, errors as they come.
class AuthClientAuthenticator final : public AccountAuthenticating {
  public:
    AuthClientAuthenticator(std::string baseURL, std::shared_ptr<sdk::HttpSession> session);
    asio::awaitable<sdk::AuthTokens> login(std::string provider, std::string token) override;

  private:
    std::string baseURL_;
    std::shared_ptr<sdk::HttpSession> session_;
};

// Registration over the SDK's DeviceRegistryClient at the base URL; a client per call, errors as
// they come (the client sends the pairing code's fingerprint, never the code).
class DeviceRegistryRegistrar final : public DeviceRegistering {
  public:
    DeviceRegistryRegistrar(std::string baseURL, std::shared_ptr<sdk::HttpSession> session);
    asio::awaitable<sdk::DeviceSummary> registerDevice(
        std::string accessToken, std::string name, std::string platform,
        std::optional<std::string> pairingCode) override;

  private:
    std::string baseURL_;
    std::shared_ptr<sdk::HttpSession> session_;
};

// The GitHub and Google sign-ins in the user's browser: each sign-in has a fresh state value,
// opens the provider's page, waits for the callback URL that carries its state, and completes the
// sign-in on the account controller with GitHub's code or Google's identity token (exchanged here
// with PKCE). Sign-ins started one after the other wait side by side; a callback that carries no
// waiting state is ignored (and logged). A cancelled flow, a callback without a code and a failed
// exchange end the sign-in without a message; a browser that cannot be opened ends it with one.
// Main thread only.
class OAuthSignIn final : public QObject, public SignInFlows {
    Q_OBJECT

  public:
    struct Hosts {
        sdk::GitHubOAuth::Hosts gitHub;
        sdk::GoogleOAuth::Hosts google;
    };

    // opener: opens a URL in the browser (xdg-open for the live application).
    OAuthSignIn(sdk::OAuthWebFlow::Opener opener, std::shared_ptr<sdk::HttpSession> session,
                Hosts hosts = {});
    ~OAuthSignIn() override;

    void signInWithGitHub(AccountController& account) override;
    void signInWithGoogle(AccountController& account) override;
    // Takes every provider redirect URI (with its query): to the sign-in waiting for its state,
    // else ignored.
    bool deliver(const std::string& url) override;
    void cancel() override;

    // Opens the URL with xdg-open without waiting for the browser; false when there is no
    // xdg-open to start. An xdg-open that ends in failure (no browser, no handler) calls
    // `failed` then, from a thread of its own.
    static bool openInBrowser(const std::string& url, std::function<void()> failed = {});

  private:
    // The browser step: the callback URL, or BrowserNotOpened, or the flow's own error.
    asio::awaitable<std::string> callback(std::string url, std::string scheme);
    void started(AccountController& account);
    asio::awaitable<std::string> gitHubCode(std::string url, std::string state);
    asio::awaitable<std::string> googleToken(std::string url, std::string state,
                                             std::string verifier);
    void complete(AccountController& account, std::string provider, std::exception_ptr failure,
                  std::string token);

    int waiting_ = 0;  // sign-ins started and not yet ended
    std::shared_ptr<sdk::HttpSession> session_;
    Hosts hosts_;
    // Before the flow, so that it is destroyed after it: the flow's end cancels a sign-in still
    // waiting, which then finishes here.
    BackgroundExecutor executor_;
    sdk::OAuthWebFlow webFlow_;
};

}  // namespace harrowlin::app
