// A GitHub sign-in from end to end: the panel's button, the browser (a fake that plays the
// provider and answers through a later launch of the program with the callback URL), the account
// service (its program on loopback, behind a scripted server that records what the application
// asks), the keyring and the registration of this computer.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <boost/url/parse.hpp>
#include <future>
#include <mutex>

#include "app_test_support.h"
#include "harrowlin/app/account_adapters.h"
#include "harrowlin/app/keychain_token_store.h"
#include "harrowlin/app/menu_bar_content_view.h"
#include "harrowlin/app/single_instance.h"
#include "harrowlin/core/async.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/scripted_http_server.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/temporary_home.h"
#include "local_account_service.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;
using namespace std::chrono_literals;

// The first value of the query item, from a URL.
std::string queryValue(const std::string& url, const std::string& name) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    for (const auto& param : parsed->params()) {
        if (param.key == name) return param.value;
    }
    return {};
}

class SignInTest : public ::testing::Test {
  protected:
    SignInTest() {
        account_.providers().addGitHubCode("gh-code-1", {7, "ada", "Ada", "ada@example.com"});
        // This process is the running application: later launches hand their URLs to it.
        EXPECT_TRUE(SingleInstance::claim());
        EXPECT_TRUE(instance_.listen());

        fakes_.starts->setAutomatic([] { return servingInfo(); });
        fakes_.stops->setAutomatic([] {});
        auto parts = fakes_.parts();
        auto session = std::make_shared<sdk::HttpSession>();
        parts.authenticator =
            std::make_unique<AuthClientAuthenticator>(service_.baseURL(), session);
        parts.registrar = std::make_unique<DeviceRegistryRegistrar>(service_.baseURL(), session);
        parts.tokenStore = std::make_unique<KeychainTokenStore>();
        parts.signIn = std::make_unique<OAuthSignIn>(
            [this](const std::string& url, const std::function<void()>& failed) {
                std::lock_guard lock(mutex_);
                opened_.push_back(url);
                // As xdg-open reports a missing browser: after it started, by its exit status.
                if (browserMissing_) failed();
                return true;
            },
            session, hosts());
        coordinator_ = std::make_unique<AgentAppCoordinator>(std::move(parts));
        QObject::connect(&instance_, &SingleInstance::urlsReceived, coordinator_.get(),
                         [this](const std::vector<std::string>& urls) {
                             for (const auto& url : urls) coordinator_->open(url);
                         });
        MenuBarContentView::Actions actions;
        actions.signInWithGitHub = [this] { coordinator_->signInWithGitHub(); };
        actions.signInWithGoogle = [this] { coordinator_->signInWithGoogle(); };
        actions.cancelSignIn = [this] { coordinator_->cancelSignIn(); };
        panel_ = std::make_unique<MenuBarContentView>(
            coordinator_->controller(), coordinator_->settings(), coordinator_->account(), actions);
        panel_->show();
    }
    ~SignInTest() override { KeychainTokenStore().clear(); }

    // Google's token endpoint is the scripted server, which answers as the test scripts it.
    OAuthSignIn::Hosts hosts() const {
        OAuthSignIn::Hosts hosts;
        hosts.google.token = service_.baseURL();
        return hosts;
    }

    // The browser: waits for the page the application opened, and answers as the provider would,
    // with a later launch of the program carrying the callback URL.
    std::string browse(const std::function<std::string(const std::string& page)>& answer) {
        const std::string page = nextPage();
        handOver(answer(page));
        return page;
    }

    // The oldest page opened and not yet taken, waiting for it.
    std::string nextPage() {
        std::string page;
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex_);
            if (opened_.empty()) return false;
            page = opened_.front();
            opened_.erase(opened_.begin());
            return true;
        }));
        return page;
    }

    // The provider's answer for the page: its redirect URI with the code and the page's state.
    static std::string callbackFor(const std::string& page, const std::string& code) {
        return queryValue(page, "redirect_uri") + "?code=" + code +
               "&state=" + queryValue(page, "state");
    }

    // Hands the callback URL over as the desktop does: a later launch of the program.
    void handOver(const std::string& callback) {
        auto launch = std::async(std::launch::async, [&] {
            harrowlin::testing::ChildProcess later(HARROWLIN_AGENT_APP_PATH, {callback},
                                                   {{"XDG_RUNTIME_DIR", runtime_.path()}});
            return later.waitForExit(20s);
        });
        EXPECT_TRUE(
            waitUntil([&] { return launch.wait_for(0s) == std::future_status::ready; }, 30s));
        const auto status = launch.get();
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    QPushButton* button(const char* name) {
        return panel_->findChild<QPushButton*>(QLatin1String(name));
    }
    std::string text(const char* name) {
        auto* label = panel_->findChild<QLabel*>(QLatin1String(name));
        return label != nullptr ? label->text().toStdString() : std::string();
    }

    // The coordinator writes the status file: into a home of the test's own.
    harrowlin::testing::TemporaryHome home_;
    harrowlin::testing::TemporaryDirectory runtime_;
    harrowlin::testing::ScopedEnvironmentVariable runtimeVariable_{"XDG_RUNTIME_DIR",
                                                                   runtime_.path()};
    harrowlin::testing::LocalAccountService account_;
    harrowlin::testing::ScriptedHttpServer service_{account_.port()};
    SingleInstance instance_;
    FakeParts fakes_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::atomic<bool> browserMissing_ = false;
    std::unique_ptr<AgentAppCoordinator> coordinator_;
    std::unique_ptr<MenuBarContentView> panel_;
};

TEST_F(SignInTest, GitHubSignInThroughTheBrowserSignsInStoresAndRegisters) {
    AccountController& account = coordinator_->account();
    ASSERT_FALSE(account.email());

    // Two clicks, two browser tabs: both sign-ins wait, and the panel says so.
    button("gitHubButton")->click();
    button("gitHubButton")->click();
    const std::string page = nextPage();
    const std::string second = nextPage();
    EXPECT_NE(queryValue(page, "state"), queryValue(second, "state"));
    EXPECT_EQ(account.waitingSignIns(), 2);
    settle();
    EXPECT_EQ(text("signInWaiting"), "브라우저에서 로그인을 기다리는 중…");
    EXPECT_TRUE(button("gitHubButton")->isEnabled()) << "a tab closed by mistake needs a new one";

    // A callback whose state no sign-in waits for is ignored: both still wait.
    handOver(queryValue(page, "redirect_uri") + "?code=gh-code-1&state=NOT-THE-STATE");
    settle();
    EXPECT_FALSE(account.email());
    EXPECT_FALSE(account.errorMessage());
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(account.waitingSignIns(), 2);

    // The first tab's callback completes the first sign-in, though the second started later.
    handOver(callbackFor(page, "gh-code-1"));
    EXPECT_TRUE(page.starts_with("https://github.com/login/oauth/authorize?client_id=")) << page;
    EXPECT_EQ(queryValue(page, "redirect_uri"), "harrowlin://oauth/github");
    EXPECT_EQ(queryValue(page, "state").size(), 36u);

    ASSERT_TRUE(
        waitUntil([&] { return account.registeredDeviceName() && !account.isWorking(); }, 30s))
        << account.errorMessage().value_or("");
    EXPECT_EQ(account.email(), "ada@example.com");
    EXPECT_EQ(account.registeredDeviceName(), "desk");
    EXPECT_FALSE(account.errorMessage());
    settle();
    EXPECT_EQ(text("accountEmail"), "ada@example.com");
    EXPECT_EQ(text("accountDetail"), "이 컴퓨터 등록됨: desk");

    // The other still waits, until the panel cancels it; its callback then finds nobody.
    EXPECT_EQ(account.waitingSignIns(), 1);
    ASSERT_NE(button("cancelSignInButton"), nullptr);
    button("cancelSignInButton")->click();
    ASSERT_TRUE(waitUntil([&] { return account.waitingSignIns() == 0; }));
    settle();
    EXPECT_EQ(button("cancelSignInButton"), nullptr);
    handOver(callbackFor(second, "gh-code-1"));
    settle();
    EXPECT_FALSE(account.errorMessage());

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /auth/login");
    EXPECT_NE(requests[0].body.find("\"gh-code-1\""), std::string::npos) << requests[0].body;
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /devices");
    EXPECT_NE(requests[1].body.find("\"linux\""), std::string::npos) << requests[1].body;

    // The sign-in is in the keyring for the next launch, one the service knows (asked directly,
    // past the recording).
    const auto stored = KeychainTokenStore().load();
    ASSERT_TRUE(stored);
    const sdk::AuthClient direct(account_.baseURL(), std::make_shared<sdk::HttpSession>());
    EXPECT_EQ(blockingWait(direct.me(stored->accessToken)), stored->user);
    EXPECT_EQ(stored->user.email, "ada@example.com");

    // Serving registers again, now with the pairing code's fingerprint.
    coordinator_->handle("harrowlin://start");
    ASSERT_TRUE(
        waitUntil([&] { return service_.requests().size() == 3 && !account.isWorking(); }, 30s));
    EXPECT_NE(service_.requests()[2].body.find("pairingFingerprint"), std::string::npos);

    button("signOutButton")->click();
    EXPECT_FALSE(account.email());
    EXPECT_TRUE(waitUntil([] { return !KeychainTokenStore().load(); }));
}

TEST_F(SignInTest, GoogleSignInExchangesTheCodeAndSignsInWithTheIdentityToken) {
    AccountController& account = coordinator_->account();
    const std::string idToken =
        account_.providers().googleToken("8", {{"email", "grace@example.com"}, {"name", "Grace"}});
    service_.script(
        {"POST", "/token", 200, R"({"id_token":")" + idToken + R"(","access_token":"x"})"});
    button("googleButton")->click();
    const std::string page = browse([](const std::string& page) {
        return queryValue(page, "redirect_uri") + "?state=" + queryValue(page, "state") +
               "&code=gcode1";
    });
    EXPECT_EQ(queryValue(page, "code_challenge_method"), "S256");
    ASSERT_TRUE(
        waitUntil([&] { return account.registeredDeviceName() && !account.isWorking(); }, 30s))
        << account.errorMessage().value_or("");
    EXPECT_EQ(account.email(), "grace@example.com");

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /token");
    EXPECT_NE(requests[0].body.find("code=gcode1"), std::string::npos) << requests[0].body;
    EXPECT_NE(requests[0].body.find("code_verifier="), std::string::npos) << requests[0].body;
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /auth/login");
    EXPECT_NE(requests[1].body.find("\"" + idToken + "\""), std::string::npos) << requests[1].body;
    EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /devices");

    // A failed exchange ends the next sign-in without a word.
    button("signOutButton")->click();
    settle();
    service_.script({"POST", "/token", 400, R"({"error":"invalid_grant"})"});
    button("googleButton")->click();
    browse([](const std::string& page) {
        return queryValue(page, "redirect_uri") + "?state=" + queryValue(page, "state") +
               "&code=gcode2";
    });
    ASSERT_TRUE(waitUntil([&] { return service_.requests().size() == 4; }));
    settle();
    EXPECT_FALSE(account.email());
    EXPECT_FALSE(account.errorMessage());
    EXPECT_FALSE(account.isWorking());
}

// A browser that cannot be opened (no xdg-open handler, no browser) ends the sign-in at once with
// a message, instead of leaving it to wait for a callback that cannot come.
TEST_F(SignInTest, ABrowserThatCannotBeOpenedEndsTheSignInWithAMessage) {
    AccountController& account = coordinator_->account();
    browserMissing_ = true;
    button("gitHubButton")->click();
    ASSERT_TRUE(waitUntil([&] { return account.errorMessage().has_value(); }, 5s));
    EXPECT_EQ(account.errorMessage(),
              "브라우저를 열 수 없습니다. xdg-open과 기본 브라우저 설정을 확인하세요.");
    EXPECT_EQ(account.waitingSignIns(), 0);
    EXPECT_FALSE(account.isWorking());
    settle();
    EXPECT_EQ(text("accountError"),
              "브라우저를 열 수 없습니다. xdg-open과 기본 브라우저 설정을 확인하세요.");
    EXPECT_EQ(button("cancelSignInButton"), nullptr);
    EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace harrowlin::app
