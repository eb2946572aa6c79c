// The tray application signs in against the real account service (harrowlin-account on
// loopback), GitHub and Google played by the test: the panel's button, the browser answering
// through a later launch of the program, the service checking the provider's credential, the
// keyring, and this computer registered with its pairing fingerprint.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QPushButton>
#include <boost/url/parse.hpp>
#include <future>
#include <mutex>

#include "app_test_support.h"
#include "harrowlin/app/account_adapters.h"
#include "harrowlin/app/keychain_token_store.h"
#include "harrowlin/app/menu_bar_content_view.h"
#include "harrowlin/app/single_instance.h"
#include "harrowlin/core/async.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"
#include "harrowlin/sdk/oauth_providers.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/temporary_home.h"
#include "local_account_service.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;
using namespace std::chrono_literals;

// Gives an empty string when the URL does not parse or lacks the parameter; otherwise the first
// match's percent-decoded value.
std::string queryValue(const std::string& url, const std::string& name) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    const auto found = parsed->params().find(name);
    return found == parsed->params().end() ? std::string() : std::string((*found).value);
}

class AccountServiceSignInTest : public ::testing::Test {
  protected:
    AccountServiceSignInTest() {
        // This process takes the single-instance claim and listens, so the later launch in signIn
        // hands its callback URL here.
        EXPECT_TRUE(SingleInstance::claim());
        EXPECT_TRUE(instance_.listen());
        // Start and stop answer by themselves, so serving reaches servingInfo() without the test
        // releasing anything.
        fakes_.starts->setAutomatic([] { return servingInfo(); });
        fakes_.stops->setAutomatic([] {});
        auto parts = fakes_.parts();
        // Real clients against the loopback service share session_, and the store is the real
        // keyring.
        parts.authenticator =
            std::make_unique<AuthClientAuthenticator>(service_.baseURL(), session_);
        parts.registrar = std::make_unique<DeviceRegistryRegistrar>(service_.baseURL(), session_);
        parts.tokenStore = std::make_unique<KeychainTokenStore>();
        OAuthSignIn::Hosts hosts;
        hosts.google.token = service_.providers().baseURL();
        hosts.gitHub.clientID = kGitHubClientID;
        hosts.google.clientID = kGoogleClientID;
        parts.signIn = std::make_unique<OAuthSignIn>(
            [this](const std::string& url, const std::function<void()>& /*failed*/) {
                std::lock_guard lock(mutex_);
                opened_.push_back(url);
                return true;
            },
            session_, hosts);
        coordinator_ = std::make_unique<AgentAppCoordinator>(std::move(parts));
        // URLs passed on by a later launch go to the coordinator, as the program's own launch
        // does.
        QObject::connect(&instance_, &SingleInstance::urlsReceived, coordinator_.get(),
                         [this](const std::vector<std::string>& urls) {
                             for (const auto& url : urls) coordinator_->open(url);
                         });
        // Only the GitHub and Google buttons are wired; the panel has no parent and is shown so
        // its buttons can be clicked.
        MenuBarContentView::Actions actions;
        actions.signInWithGitHub = [this] { coordinator_->signInWithGitHub(); };
        actions.signInWithGoogle = [this] { coordinator_->signInWithGoogle(); };
        panel_ = std::make_unique<MenuBarContentView>(
            coordinator_->controller(), coordinator_->settings(), coordinator_->account(), actions);
        panel_->show();
    }
    // Clears the keyring so a stored sign-in does not reach the next test.
    ~AccountServiceSignInTest() override { KeychainTokenStore().clear(); }

    // Presses the button; the browser answers the page it opened with the provider's code,
    // through a later launch of the program; then waits until this computer is registered.
    void signIn(const char* buttonName, const std::string& code) {
        panel_->findChild<QPushButton*>(QLatin1String(buttonName))->click();
        std::string page;
        // Takes the first page opened and clears the list under the lock, keeping a copy for later
        // checks.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex_);
            if (opened_.empty()) return false;
            page = opened_.front();
            opened_.clear();
            lastPage_ = page;
            return true;
        }));
        // The callback reuses the page's redirect_uri and echoes its state, so the sign-in accepts
        // the code as its own answer.
        const std::string callback = queryValue(page, "redirect_uri") +
                                     "?state=" + queryValue(page, "state") + "&code=" + code;
        // Runs on another thread so waitUntil can keep the event loop going, as this process must
        // receive the later launch's URL while it runs.
        auto launch = std::async(std::launch::async, [&] {
            harrowlin::testing::ChildProcess later(HARROWLIN_AGENT_APP_PATH, {callback},
                                                   {{"XDG_RUNTIME_DIR", runtime_.path()}});
            return later.waitForExit(20s);
        });
        ASSERT_TRUE(
            waitUntil([&] { return launch.wait_for(0s) == std::future_status::ready; }, 30s));
        const auto status = launch.get();
        // The later launch must exit with status 0 after handing over its URL.
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        AccountController& account = coordinator_->account();
        // Done only when a device name is set and the work has ended; on failure the error message
        // is printed.
        ASSERT_TRUE(
            waitUntil([&] { return account.registeredDeviceName() && !account.isWorking(); }, 30s))
            << account.errorMessage().value_or("");
    }

    // What the service holds for the signed-in user of the keyring.
    std::vector<sdk::DeviceSummary> registeredDevices() {
        // Empty when the keyring holds no sign-in; otherwise the service lists devices with the
        // stored access token.
        const auto stored = KeychainTokenStore().load();
        if (!stored) return {};
        const sdk::DeviceRegistryClient registry(service_.baseURL(), stored->accessToken, session_);
        return blockingWait(registry.listDevices());
    }

    harrowlin::testing::TemporaryHome home_;
    harrowlin::testing::TemporaryDirectory runtime_;
    // Declared after runtime_, whose path it reads during construction.
    harrowlin::testing::ScopedEnvironmentVariable runtimeVariable_{"XDG_RUNTIME_DIR",
                                                                   runtime_.path()};
    // A deployment's own OAuth applications, as HARROWLIN_GITHUB_CLIENT_ID and
    // HARROWLIN_GOOGLE_CLIENT_ID give them.
    static constexpr const char* kGitHubClientID = "Iv1.selfhosted0001";
    static constexpr const char* kGoogleClientID = "555-selfhosted.apps.googleusercontent.com";
    // Built with the same client IDs the sign-in uses.
    harrowlin::testing::LocalAccountService service_{kGitHubClientID, kGoogleClientID};
    std::shared_ptr<sdk::HttpSession> session_ = std::make_shared<sdk::HttpSession>();
    SingleInstance instance_;
    FakeParts fakes_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::string lastPage_;
    std::unique_ptr<AgentAppCoordinator> coordinator_;
    std::unique_ptr<MenuBarContentView> panel_;
};

TEST_F(AccountServiceSignInTest, GitHubSignInRegistersThisComputerWithItsFingerprint) {
    // The fake GitHub maps this code to the given user, which the service then signs in.
    service_.providers().addGitHubCode("gh-live-code", {4242, "ada", "Ada", "ada@example.com"});
    signIn("gitHubButton", "gh-live-code");
    AccountController& account = coordinator_->account();
    EXPECT_EQ(account.email(), "ada@example.com");
    EXPECT_FALSE(account.errorMessage());

    // The keyring holds a sign-in the service knows.
    const auto stored = KeychainTokenStore().load();
    ASSERT_TRUE(stored);
    const sdk::AuthClient auth(service_.baseURL(), session_);
    // The service recognises the stored token as the stored user.
    EXPECT_EQ(blockingWait(auth.me(stored->accessToken)), stored->user);

    // Serving registers this computer with its pairing secret's fingerprint.
    coordinator_->handle("harrowlin://start");
    const std::string fingerprint =
        protocol::PairingSecret::fromCode(servingInfo().pairingCode).value().fingerprint();
    // Polls the service, since the registration after serving runs asynchronously.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& device : registeredDevices()) {
                if (device.pairingFingerprint == fingerprint && device.platform == "linux")
                    return true;
            }
            return false;
        },
        30s));
}

TEST_F(AccountServiceSignInTest, GoogleSignInIsVerifiedByTheService) {
    service_.providers().addGoogleCode("glivecode", "31337");
    signIn("googleButton", "glivecode");
    // The callback came back on the scheme of the deployment's own client.
    EXPECT_EQ(lastPage_.substr(0, lastPage_.find('?')),
              "https://accounts.google.com/o/oauth2/v2/auth");
    // The redirect scheme is built from the deployment's Google client ID.
    EXPECT_EQ(queryValue(lastPage_, "redirect_uri"),
              "com.googleusercontent.apps.555-selfhosted:/oauth2redirect");
    EXPECT_EQ(coordinator_->account().email(), "31337@example.com");
    const auto stored = KeychainTokenStore().load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user.provider, "google");
    // The sign-in registers exactly one device for this user.
    EXPECT_EQ(registeredDevices().size(), 1u);
}

}  // namespace
}  // namespace harrowlin::app
