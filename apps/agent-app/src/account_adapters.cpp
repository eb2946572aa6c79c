#include "harrowlin/app/account_adapters.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QUuid>
#include <thread>

#include "harrowlin/app/account_parts.h"
#include "harrowlin/app/keychain_token_store.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"

extern char** environ;

namespace harrowlin::app {
namespace {

// A new random UUID in its 36-character uppercase form.
std::string newState() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// The sign-in ended without a token: nothing is shown.
class NoCode : public std::runtime_error {
  public:
    NoCode() : std::runtime_error("the callback carried no code for this sign-in") {}
};

}  // namespace

AuthClientAuthenticator::AuthClientAuthenticator(std::string baseURL,
                                                 std::shared_ptr<sdk::HttpSession> session)
    : baseURL_(std::move(baseURL)), session_(std::move(session)) {}

asio::awaitable<sdk::AuthTokens> AuthClientAuthenticator::login(std::string provider,
                                                                std::string token) {
    const sdk::AuthClient client(baseURL_, session_);
    auto operation = client.login(std::move(provider), std::move(token));
    co_return co_await std::move(operation);
}

DeviceRegistryRegistrar::DeviceRegistryRegistrar(std::string baseURL,
                                                 std::shared_ptr<sdk::HttpSession> session)
    : baseURL_(std::move(baseURL)), session_(std::move(session)) {}

asio::awaitable<sdk::DeviceSummary> DeviceRegistryRegistrar::registerDevice(
    std::string accessToken, std::string name, std::string platform,
    std::optional<std::string> pairingCode) {
    const sdk::DeviceRegistryClient client(baseURL_, std::move(accessToken), session_);
    auto operation =
        client.registerDevice(std::move(name), std::move(platform), std::move(pairingCode));
    co_return co_await std::move(operation);
}

OAuthSignIn::OAuthSignIn(sdk::OAuthWebFlow::Opener opener,
                         std::shared_ptr<sdk::HttpSession> session, Hosts hosts)
    : session_(std::move(session)), hosts_(std::move(hosts)), webFlow_(std::move(opener)) {}

OAuthSignIn::~OAuthSignIn() = default;

bool OAuthSignIn::openInBrowser(const std::string& url) {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // The browser may keep xdg-open waiting: it is reaped whenever it ends.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

asio::awaitable<std::string> OAuthSignIn::gitHubCode(std::string url, std::string state) {
    auto flow =
        webFlow_.authenticate(std::move(url), std::string(sdk::GitHubOAuth::callbackScheme));
    const std::string callback = co_await std::move(flow);
    auto code = sdk::GitHubOAuth::parseCode(callback, state);
    if (!code) throw NoCode();
    co_return *code;
}

asio::awaitable<std::string> OAuthSignIn::googleToken(std::string url, std::string state,
                                                      std::string verifier) {
    auto flow =
        webFlow_.authenticate(std::move(url), std::string(sdk::GoogleOAuth::callbackScheme));
    const std::string callback = co_await std::move(flow);
    auto code = sdk::GoogleOAuth::parseCode(callback, state);
    if (!code) throw NoCode();
    auto exchange = sdk::GoogleOAuth::exchangeCodeForIDToken(*code, std::move(verifier), session_,
                                                             hosts_.google);
    co_return co_await std::move(exchange);
}

void OAuthSignIn::complete(AccountController& account, std::string provider,
                           std::exception_ptr failure, std::string token) {
    // Cancelled, refused or unusable: the sign-in ends quietly, as the user left it.
    if (failure) return;
    account.completeSignIn(std::move(provider), std::move(token));
}

void OAuthSignIn::signInWithGitHub(AccountController& account) {
    const std::string state = newState();
    executor_.run(gitHubCode(sdk::GitHubOAuth::authorizeURL(state, hosts_.gitHub), state), this,
                  [this, &account](std::exception_ptr failure, std::string code) {
                      complete(account, "github", failure, std::move(code));
                  });
}

void OAuthSignIn::signInWithGoogle(AccountController& account) {
    const std::string verifier = sdk::GoogleOAuth::codeVerifier();
    const std::string state = newState();
    const std::string challenge = sdk::GoogleOAuth::codeChallenge(verifier);
    executor_.run(googleToken(sdk::GoogleOAuth::authorizeURL(state, challenge, hosts_.google),
                              state, verifier),
                  this, [this, &account](std::exception_ptr failure, std::string token) {
                      complete(account, "google", failure, std::move(token));
                  });
}

bool OAuthSignIn::deliver(const std::string& url) {
    return webFlow_.deliver(url);
}

void addLiveAccountParts(AgentAppCoordinator::Parts& parts) {
    // One HTTP session for every request of the application.
    auto session = std::make_shared<sdk::HttpSession>();
    parts.authenticator =
        std::make_unique<AuthClientAuthenticator>(AppConfig::authBaseURL(), session);
    parts.registrar = std::make_unique<DeviceRegistryRegistrar>(AppConfig::apiBaseURL(), session);
    parts.tokenStore = std::make_unique<KeychainTokenStore>();
    parts.signIn = std::make_unique<OAuthSignIn>(&OAuthSignIn::openInBrowser, session);
}

}  // namespace harrowlin::app
