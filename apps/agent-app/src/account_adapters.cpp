/*
 * Connects the account controller to the SDK's auth and device-registry clients and to sign-in
 * through the user's browser. AuthClientAuthenticator and DeviceRegistryRegistrar each build a
 * short-lived SDK client per call from a stored base URL and one shared HTTP session. OAuthSignIn
 * opens the provider's authorize URL with xdg-open and waits in its web flow for the callback URL
 * that deliver() later hands in. It turns that callback into a GitHub code or a Google ID token
 * and reports the result to the AccountController through started() and complete() on the main
 * thread. addLiveAccountParts wires one HTTP session into all of these parts.
 */
#include "harrowlin/app/account_adapters.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QUuid>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "harrowlin/app/account_parts.h"
#include "harrowlin/app/app_config.h"
#include "harrowlin/app/keychain_token_store.h"
#include "harrowlin/app/main_thread.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/child_process.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"
#include "sign_in_callback.h"

namespace harrowlin::app {
namespace {

// A new random UUID in its 36-character uppercase form.
std::string newState() {
    // The value goes into the authorize URL as the state, and is later passed with the callback
    // URL to parseCode, which ties that callback to this one sign-in.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

// The program as the shell finds it on PATH; empty when it is nowhere there.
std::string programOnPath(const std::string& name) {
    // Walks PATH as a shell does, trying each colon-separated entry in order; an empty entry means
    // the current directory. For example, PATH="/a::/b" tries /a/xdg-open, then ./xdg-open, then
    // /b/xdg-open. A candidate must be a regular file that the user may execute. Without PATH, a
    // fixed list of system directories is searched.
    const char* variable = std::getenv("PATH");
    std::string_view directories = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = directories.find(':');
        std::string_view directory = directories.substr(0, colon);
        if (directory.empty()) directory = ".";
        std::string candidate;
        candidate.reserve(directory.size() + 1 + name.size());
        candidate.append(directory).append(1, '/').append(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // The last entry has no colon after it, so the search ends here when nothing matched.
        if (colon == std::string_view::npos) return {};
        directories.remove_prefix(colon + 1);
    }
}

// The redirect URI of the Google client the sign-in asks as.
std::string googleRedirectURI(const sdk::GoogleOAuth::Hosts& google) {
    // When redirectURIFor yields nothing for the configured client ID, the SDK's default redirect
    // URI is used instead.
    return sdk::GoogleOAuth::redirectURIFor(google.clientID)
        .value_or(std::string(sdk::GoogleOAuth::redirectURI));
}

}  // namespace

// A URL matches when its scheme and authority equal those of the GitHub or Google redirect URI,
// ignoring case, and its path is identical. Query and fragment are not compared, so a callback
// that carries its code and state still matches. A URL that does not parse never counts as a
// callback.
bool isSignInCallback(const std::string& url, const std::string& googleRedirect) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    for (const std::string_view redirect :
         {sdk::GitHubOAuth::redirectURI, std::string_view(googleRedirect)}) {
        const auto expected = boost::urls::parse_uri(redirect);
        // has_authority is compared as well, so a URL without an authority cannot match a redirect
        // that has one merely because both authorities are empty.
        if (boost::urls::grammar::ci_is_equal(parsed->scheme(), expected->scheme()) &&
            parsed->has_authority() == expected->has_authority() &&
            boost::urls::grammar::ci_is_equal(parsed->encoded_authority(),
                                              expected->encoded_authority()) &&
            parsed->encoded_path() == expected->encoded_path())
            return true;
    }
    return false;
}

namespace {

// The sign-in ended without a token: nothing is shown.
class NoCode : public std::runtime_error {
  public:
    // complete() catches this with its catch-all, so the sign-in ends without any message.
    NoCode() : std::runtime_error("the callback carried no code for this sign-in") {}
};

// The provider's page could not be shown: the user is told, since nothing else would happen.
class BrowserNotOpened : public std::runtime_error {
  public:
    BrowserNotOpened()
        : std::runtime_error(
              "브라우저를 열 수 없습니다. xdg-open과 기본 브라우저 설정을 확인하세요.") {}
};

// A function-local static: the log is built once, on first use.
const agent::AgentLog& signInLog() {
    static const agent::AgentLog log("sign-in");
    return log;
}

}  // namespace

AuthClientAuthenticator::AuthClientAuthenticator(std::string baseURL,
                                                 std::shared_ptr<sdk::HttpSession> session)
    : baseURL_(std::move(baseURL)), session_(std::move(session)) {}

// The client sits in this coroutine's frame, so it stays alive until the awaited login finishes.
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

// Returns false only when xdg-open cannot be found or spawned. True means only that it started: a
// browser that fails to open is reported later, by a call to failed on the waiting thread rather
// than on the caller's thread.
bool OAuthSignIn::openInBrowser(const std::string& url, std::function<void()> failed) {
    const std::string program = programOnPath("xdg-open");
    if (program.empty()) return false;
    pid_t pid = -1;
    try {
        // The browser that xdg-open may become outlives this process: it gets none of its
        // descriptors (the agent's listening sockets would stay bound after the application
        // ends) and none of its ignored signals.
        agent::SpawnActions actions;
        pid = agent::spawnProcess(program, {"xdg-open", url}, actions);
    } catch (const std::system_error&) {
        return false;
    }
    // The browser may keep xdg-open waiting: it is reaped whenever it ends, and one that found no
    // browser to start says so by its exit status.
    std::thread([pid, failed = std::move(failed)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && failed) failed();
    }).detach();
    return true;
}

// Only cannotStart becomes BrowserNotOpened, the one failure the user is told about. Every other
// OAuthFlowError is rethrown unchanged and ends quietly in complete().
asio::awaitable<std::string> OAuthSignIn::callback(std::string url, std::string scheme) {
    auto flow = webFlow_.authenticate(std::move(url), std::move(scheme));
    try {
        co_return co_await std::move(flow);
    } catch (const sdk::OAuthFlowError& error) {
        if (error.kind() != sdk::OAuthFlowError::Case::cannotStart) throw;
    }
    // Reached only after a cannotStart error was caught above.
    throw BrowserNotOpened();
}

asio::awaitable<std::string> OAuthSignIn::gitHubCode(std::string url, std::string state) {
    auto flow = callback(std::move(url), std::string(sdk::GitHubOAuth::callbackScheme));
    const std::string callbackURL = co_await std::move(flow);
    auto code = sdk::GitHubOAuth::parseCode(callbackURL, state);
    if (!code) throw NoCode();
    co_return *code;
}

// Google sign-in uses PKCE: only the challenge goes into the authorize URL, and the verifier kept
// here is sent with the code to exchange it for an ID token. That ID token, not the code, becomes
// the token passed to login. The callback scheme is derived from the client ID, with the SDK's
// default as a fallback.
asio::awaitable<std::string> OAuthSignIn::googleToken(std::string url, std::string state,
                                                      std::string verifier) {
    auto flow =
        callback(std::move(url), sdk::GoogleOAuth::callbackSchemeFor(hosts_.google.clientID)
                                     .value_or(std::string(sdk::GoogleOAuth::callbackScheme)));
    const std::string callbackURL = co_await std::move(flow);
    auto code = sdk::GoogleOAuth::parseCode(callbackURL, state);
    if (!code) throw NoCode();
    auto exchange = sdk::GoogleOAuth::exchangeCodeForIDToken(*code, std::move(verifier), session_,
                                                             hosts_.google);
    co_return co_await std::move(exchange);
}

// waiting_ counts sign-ins between started() and complete(); the controller shows the count in the
// panel.
void OAuthSignIn::started(AccountController& account) {
    assertMainThread();
    account.setWaitingSignIns(++waiting_);
}

void OAuthSignIn::complete(AccountController& account, std::string provider,
                           std::exception_ptr failure, std::string token) {
    assertMainThread();
    // Undoes the increment from started(), so a finished or failed sign-in no longer counts as
    // waiting.
    account.setWaitingSignIns(--waiting_);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const BrowserNotOpened& error) {
            account.signInFailed(error.what());
        } catch (...) {
            // Cancelled, refused or unusable: the sign-in ends quietly, as the user left it.
        }
        return;
    }
    account.completeSignIn(std::move(provider), std::move(token));
}

// Each sign-in gets its own state, so two sign-ins under way at once each match only their own
// callback. The account is captured by reference and must outlive the sign-in.
void OAuthSignIn::signInWithGitHub(AccountController& account) {
    started(account);
    const std::string state = newState();
    executor_.run(gitHubCode(sdk::GitHubOAuth::authorizeURL(state, hosts_.gitHub), state), this,
                  [this, &account](std::exception_ptr failure, std::string code) {
                      complete(account, "github", failure, std::move(code));
                  });
}

void OAuthSignIn::signInWithGoogle(AccountController& account) {
    started(account);
    // The verifier never leaves this object except through googleToken. The challenge derived from
    // it is what the browser sees.
    const std::string verifier = sdk::GoogleOAuth::codeVerifier();
    const std::string state = newState();
    const std::string challenge = sdk::GoogleOAuth::codeChallenge(verifier);
    executor_.run(googleToken(sdk::GoogleOAuth::authorizeURL(state, challenge, hosts_.google),
                              state, verifier),
                  this, [this, &account](std::exception_ptr failure, std::string token) {
                      complete(account, "google", failure, std::move(token));
                  });
}

// Returns true for any URL shaped like a sign-in callback, even when no sign-in is waiting for it,
// so that open() does not treat it as a control command. Only false lets the URL go on to control
// handling.
bool OAuthSignIn::deliver(const std::string& url) {
    assertMainThread();
    if (!isSignInCallback(url, googleRedirectURI(hosts_.google))) return false;
    // A tab of a sign-in that ended, or a callback nobody asked for: not a control URL either.
    // The URL itself is not logged: it may carry a code.
    if (!webFlow_.deliver(url)) signInLog().info("a sign-in callback matched no waiting sign-in");
    return true;
}

void OAuthSignIn::cancel() {
    assertMainThread();
    webFlow_.cancel();
}

// One session serves every part built here. The opener lambda forwards to the static
// openInBrowser, so the web flow can be built with a different opener.
void addLiveAccountParts(AgentAppCoordinator::Parts& parts) {
    // One HTTP session for every request of the application.
    auto session = std::make_shared<sdk::HttpSession>();
    parts.authenticator =
        std::make_unique<AuthClientAuthenticator>(AppConfig::authBaseURL(), session);
    parts.registrar = std::make_unique<DeviceRegistryRegistrar>(AppConfig::apiBaseURL(), session);
    parts.tokenStore = std::make_unique<KeychainTokenStore>();
    OAuthSignIn::Hosts hosts;
    hosts.gitHub.clientID = AppConfig::gitHubClientID();
    hosts.google.clientID = AppConfig::googleClientID();
    parts.signIn = std::make_unique<OAuthSignIn>(
        [](const std::string& url, std::function<void()> failed) {
            return OAuthSignIn::openInBrowser(url, std::move(failed));
        },
        session, hosts);
}

}  // namespace harrowlin::app
