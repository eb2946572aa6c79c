// AccountController against a fake authenticator, registrar and token store.

#include "harrowlin/app/account_controller.h"

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "harrowlin/sdk/account_service_error.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;

class AccountControllerTest : public ::testing::Test {
  protected:
    // Declared later, account_ is destroyed before fakes_. First, open the store and have logins
    // and registrations answer by themselves, then release any call still waiting, so the
    // controller never blocks on a fake while it shuts down.
    ~AccountControllerTest() override {
        fakes_.storeCalls->open();
        fakes_.logins->setAutomatic([] { return tokens(); });
        fakes_.registrations->setAutomatic([] { return device("desk"); });
        // Repeats until neither fake has a waiting call to release.
        while (fakes_.logins->release(tokens()) || fakes_.registrations->release(device("desk"))) {
        }
    }

    // Each call replaces account_, destroying the previous controller; the store it builds shares
    // storedTokens and storeCalls with fakes_, so tests preset and inspect what is stored.
    AccountController& build() {
        auto store = std::make_unique<MemoryTokenStore>(fakes_.storedTokens, fakes_.storeCalls);
        // Not owning: the controller owns the store, and this pointer is only valid until the next
        // build().
        store_ = store.get();
        account_ = std::make_unique<AccountController>(
            fakes_.authenticator(), fakes_.registrar(), std::move(store),
            [this] { return pairingCode_; }, [] { return std::string("desk"); });
        // Counts every changed signal; RegisterIfSignedIn checks that a signed-out registration
        // emits none.
        QObject::connect(account_.get(), &AccountController::changed, [this] { ++changes_; });
        return *account_;
    }

    // Waits until the store calls issued so far have come back, when nothing is stored: a
    // registration's read comes back after them, and finds nothing to do.
    void storeDone() {
        bool read = false;
        // Used as a barrier: with no tokens stored the registration only reads the store, and its
        // read comes back after the calls issued before it.
        account_->registerThisMacIfSignedIn([&] { read = true; });
        ASSERT_TRUE(waitUntil([&] { return read; }));
    }

    // Completes a sign-in whose login and registration end as given.
    void signIn(std::function<void()> answerLogin, std::function<void()> answerRegistration) {
        // Local and captured by reference, so the test waits here for done before the frame ends.
        bool done = false;
        account_->completeSignIn("github", "code-1", [&] { done = true; });
        // The working flag is already set when completeSignIn returns, before the login answers.
        EXPECT_TRUE(account_->isWorking());
        ASSERT_TRUE(waitUntil([&] { return fakes_.logins->waiting(); }));
        answerLogin();
        if (answerRegistration) {
            // Also stops waiting when the sign-in has already ended, so a sign-in that never
            // registers does not time out here.
            ASSERT_TRUE(waitUntil([&] { return fakes_.registrations->waiting() || done; }));
            answerRegistration();
        }
        ASSERT_TRUE(waitUntil([&] { return done; }));
        // The work flag is cleared by the time the completion runs.
        EXPECT_FALSE(account_->isWorking());
    }

    FakeParts fakes_;
    MemoryTokenStore* store_ = nullptr;
    // Empty by default, which the controller sees as not serving and registers with no pairing
    // code.
    std::optional<std::string> pairingCode_;
    std::unique_ptr<AccountController> account_;
    // Counts changed signals from the current account_ only; it is never reset when build() runs
    // again.
    int changes_ = 0;
};

// Shows email when present, otherwise name, otherwise id; the last case stores neither and expects
// user-1.
TEST_F(AccountControllerTest, RestoreShowsTheStoredIdentityEmailElseNameElseId) {
    const struct {
        std::optional<sdk::AuthTokens> stored;
        std::optional<std::string> shown;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {tokens("ada@example.com", "Ada"), "ada@example.com"},
        {tokens(std::nullopt, "Ada"), "Ada"},
        {tokens(std::nullopt, std::nullopt), "user-1"},
    };
    for (const auto& c : cases) {
        *fakes_.storedTokens = c.stored;
        auto& account = build();
        if (c.shown) {
            // A shown identity appears asynchronously once the read returns.
            ASSERT_TRUE(waitUntil([&] { return account.email().has_value(); }));
        } else {
            // Nothing will ever appear, so wait for the store to finish instead of for an email.
            storeDone();
        }
        EXPECT_EQ(account.email(), c.shown);
        EXPECT_FALSE(account.registeredDeviceName());
        EXPECT_FALSE(account.isWorking());
        EXPECT_FALSE(account.errorMessage());
    }
    // Restoring only reads the store: no login and no registration call in any case.
    EXPECT_TRUE(fakes_.loginCalls->empty());
    EXPECT_TRUE(fakes_.registerCalls->empty());
}

// A keyring left locked at login is not a signed-out account: the controller says the store is
// locked, registers nothing meanwhile, and takes the sign-in up once the store opens.
TEST_F(AccountControllerTest, ALockedStoreIsReadAgainOnceUnlockedAndThenRegisters) {
    *fakes_.storedTokens = tokens("ada@example.com", "Ada");
    *fakes_.storeLocked = true;
    // Built by hand over fakes_.tokenStore() instead of build(), so no changed counter is
    // connected here.
    account_ = std::make_unique<AccountController>(
        fakes_.authenticator(), fakes_.registrar(), fakes_.tokenStore(),
        [this] { return pairingCode_; }, [] { return std::string("desk"); });
    AccountController& account = *account_;
    // The initial read reports a locked store rather than a signed-out one; no email is shown.
    ASSERT_TRUE(waitUntil([&] { return account.storeLocked(); }));
    EXPECT_FALSE(account.email());

    // Serving while locked: no registration, and the state says why.
    bool done = false;
    // While locked the registration ends at once, without a registration call.
    account.registerThisMacIfSignedIn([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(account.storeLocked());
    EXPECT_EQ(fakes_.registrations->calls(), 0);
    EXPECT_FALSE(account.isWorking());

    // Unlocked: the next read (the panel opening) shows the sign-in.
    *fakes_.storeLocked = false;
    // restore() reads the store again; with the lock lifted the stored email comes back.
    account.restore();
    ASSERT_TRUE(waitUntil([&] { return account.email().has_value(); }));
    EXPECT_EQ(account.email(), "ada@example.com");
    EXPECT_FALSE(account.storeLocked());

    // Locked again and unlocked before serving: the registration's own read takes it up.
    *fakes_.storeLocked = true;
    account.restore();
    ASSERT_TRUE(waitUntil([&] { return account.storeLocked(); }));
    // A locked read keeps the identity already shown.
    EXPECT_EQ(account.email(), "ada@example.com") << "a locked store signs nobody out";
    *fakes_.storeLocked = false;
    // Lets the registration answer by itself, since the test only waits for done.
    fakes_.registrations->setAutomatic([] { return device("desk"); });
    done = false;
    // The registration does its own read, which now succeeds and also clears storeLocked.
    account.registerThisMacIfSignedIn([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(fakes_.registrations->calls(), 1);
    EXPECT_EQ(account.registeredDeviceName(), "desk");
    EXPECT_FALSE(account.storeLocked());
}

TEST_F(AccountControllerTest, SignInStoresTheTokensAndRegistersThisComputer) {
    auto& account = build();
    // Set after build(), which works because the pairing code lambda reads this field at
    // registration time.
    pairingCode_ = "00112233445566778899aabbccddeeff";
    signIn([&] { fakes_.logins->release(tokens()); },
           [&] { fakes_.registrations->release(device("desk (as registered)")); });
    ASSERT_EQ(fakes_.loginCalls->size(), 1u);
    EXPECT_EQ(fakes_.loginCalls->front().provider, "github");
    EXPECT_EQ(fakes_.loginCalls->front().token, "code-1");
    EXPECT_EQ(*fakes_.storedTokens, tokens());
    EXPECT_EQ(account.email(), "ada@example.com");
    ASSERT_EQ(fakes_.registerCalls->size(), 1u);
    const RegisterCall& call = fakes_.registerCalls->front();
    // Access token from the login's tokens, name from the device-name lambda, platform fixed as
    // linux.
    EXPECT_EQ(std::tie(call.accessToken, call.name, call.platform),
              std::tie("access-1", "desk", "linux"));
    EXPECT_EQ(call.pairingCode, pairingCode_);
    // The registered name comes from the registrar's answer, not from the local name sent.
    EXPECT_EQ(account.registeredDeviceName(), "desk (as registered)");
    EXPECT_FALSE(account.errorMessage());
}

// A 409 counts as already registered and keeps the local name with no error; a 500 or transport
// failure leaves no device name and shows the error text. The sign-in itself stands in all three.
TEST_F(AccountControllerTest, RegistrationOutcomesAfterASuccessfulLogin) {
    const struct {
        const char* name;
        std::exception_ptr failure;
        std::optional<std::string> registeredName;
        std::optional<std::string> error;
    } cases[] = {
        // Already registered: the local name, and no error.
        {"409", std::make_exception_ptr(sdk::DeviceRegistryError::http(409, {'{', '}'})), "desk",
         std::nullopt},
        {"500", std::make_exception_ptr(sdk::DeviceRegistryError::http(500, {})), std::nullopt,
         "DeviceRegistryError: http 500"},
        {"transport",
         std::make_exception_ptr(sdk::DeviceRegistryError::transport("connection refused")),
         std::nullopt, "DeviceRegistryError: transport: connection refused"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so only the sign-in puts tokens in the store.
        fakes_.storedTokens->reset();
        auto& account = build();
        signIn([&] { fakes_.logins->release(tokens()); },
               [&] { fakes_.registrations->fail(c.failure); });
        EXPECT_EQ(account.registeredDeviceName(), c.registeredName) << c.name;
        EXPECT_EQ(account.errorMessage(), c.error) << c.name;
        // Signed in and stored either way.
        EXPECT_EQ(account.email(), "ada@example.com") << c.name;
        EXPECT_TRUE(fakes_.storedTokens->has_value()) << c.name;
    }
}

TEST_F(AccountControllerTest, FailedLoginOrSaveLeavesTheAccountAsItWas) {
    *fakes_.storedTokens = tokens("old@example.com");
    auto& account = build();
    // Waits for the stored old identity before signing in, so the check below compares against it.
    ASSERT_TRUE(waitUntil([&] { return account.email().has_value(); }));
    signIn(
        [&] { fakes_.logins->fail(std::make_exception_ptr(sdk::AuthClientError::http(401, {}))); },
        nullptr);
    EXPECT_EQ(account.errorMessage(), "AuthClientError: http 401");
    EXPECT_EQ(account.email(), "old@example.com");
    EXPECT_EQ(fakes_.storedTokens->value().user.email, "old@example.com");

    // Makes the in-memory store's save fail with this text, which becomes the error message.
    store_->saveFailure = "StoreError.keychain(status: 2)";
    signIn([&] { fakes_.logins->release(tokens()); }, nullptr);
    EXPECT_EQ(account.errorMessage(), "StoreError.keychain(status: 2)");
    // A failed save keeps the old identity shown and skips registration, even though the login
    // succeeded.
    EXPECT_EQ(account.email(), "old@example.com");
    EXPECT_TRUE(fakes_.registerCalls->empty());
}

TEST_F(AccountControllerTest, RegisterIfSignedInDoesNothingSignedOutAndUsesTheStoredToken) {
    auto& account = build();
    bool done = false;
    account.registerThisMacIfSignedIn([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // Lets queued signals run before counting, so a late changed signal would be caught.
    settle();
    EXPECT_EQ(changes_, 0);
    EXPECT_TRUE(fakes_.registerCalls->empty());

    *fakes_.storedTokens = tokens();
    done = false;
    account.registerThisMacIfSignedIn([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return fakes_.registrations->waiting(); }));
    EXPECT_TRUE(account.isWorking());
    // pairingCode_ was never set, so the registration carries no pairing code.
    EXPECT_EQ(fakes_.registerCalls->back().pairingCode, std::nullopt) << "the agent is not serving";
    fakes_.registrations->fail(std::make_exception_ptr(sdk::DeviceRegistryError::http(503, {})));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(account.errorMessage(), "DeviceRegistryError: http 503");
    EXPECT_FALSE(account.isWorking());
}

TEST_F(AccountControllerTest, SignOutDuringASignInClearsAndTheSignInMaySetItAgain) {
    *fakes_.storedTokens = tokens("old@example.com");
    auto& account = build();
    ASSERT_TRUE(waitUntil([&] { return account.email().has_value(); }));
    bool done = false;
    account.completeSignIn("google", "id-token", [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return fakes_.logins->waiting(); }));
    // The email clears at once, before the store's clear has finished.
    account.signOut();
    EXPECT_FALSE(account.email());
    ASSERT_TRUE(waitUntil([&] { return fakes_.storeCalls->lastEnded("clear"); }));
    EXPECT_FALSE(fakes_.storedTokens->has_value());
    // The sign-in is still under way, and sign-out does not touch its working flag.
    EXPECT_TRUE(account.isWorking()) << "sign-out leaves the work flag alone";
    // The sign-in goes on after the sign-out: it saves, registers and sets the identity again.
    fakes_.logins->release(tokens());
    ASSERT_TRUE(waitUntil([&] { return fakes_.registrations->waiting(); }));
    fakes_.registrations->release(device("desk"));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(account.email(), "ada@example.com");
    EXPECT_EQ(fakes_.loginCalls->back().provider, "google");

    // The Apple sign-in is the same completion, with its identity token under provider "apple".
    done = false;
    // Sets the working flag synchronously, as completeSignIn does.
    account.completeAppleSignIn("apple-id-token", [&] { done = true; });
    EXPECT_TRUE(account.isWorking());
    ASSERT_TRUE(waitUntil([&] { return fakes_.logins->waiting(); }));
    EXPECT_EQ(fakes_.loginCalls->back().provider, "apple");
    EXPECT_EQ(fakes_.loginCalls->back().token, "apple-id-token");
    fakes_.logins->release(tokens("apple@example.com"));
    ASSERT_TRUE(waitUntil([&] { return fakes_.registrations->waiting(); }));
    fakes_.registrations->release(device("desk"));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(account.email(), "apple@example.com");
    EXPECT_FALSE(account.isWorking());
}

// The store's calls below wait until the test lets them through: the controller goes on
// meanwhile, and the outcomes come in the order the calls were issued.

TEST_F(AccountControllerTest, AWaitingStoreHoldsUpNeitherTheCallerNorTheOrderOfItsCalls) {
    *fakes_.storedTokens = tokens("old@example.com");
    // Every store call now waits until released, starting with the constructor's read.
    fakes_.storeCalls->hold();
    auto& account = build();
    ASSERT_TRUE(waitUntil([&] { return fakes_.storeCalls->waiting(); }));
    EXPECT_FALSE(account.email()) << "shown once the read is back";

    // A login that answers while the read waits: its save comes after the read.
    bool done = false;
    account.completeSignIn("github", "code-1", [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return fakes_.logins->waiting(); }));
    fakes_.logins->release(tokens());
    // The login has answered, yet the save is not issued while the read is still out, and the
    // sign-in stays working.
    settle();
    EXPECT_TRUE(account.isWorking());
    EXPECT_EQ(fakes_.storeCalls->log(), std::vector<std::string>{"load"});

    fakes_.storeCalls->release();
    // Releasing the read shows the old identity; the save is issued only then.
    ASSERT_TRUE(waitUntil([&] { return account.email() == "old@example.com"; }));
    ASSERT_TRUE(waitUntil([&] { return fakes_.storeCalls->waiting(); }));
    EXPECT_EQ(fakes_.storeCalls->log(), (std::vector<std::string>{"load", "save"}));
    settle();
    // The new identity is not shown before its save is done.
    EXPECT_EQ(account.email(), "old@example.com") << "not before the save is done";
    EXPECT_TRUE(fakes_.registerCalls->empty());

    // Once the save is done, the new email appears and the registration starts.
    fakes_.storeCalls->release();
    ASSERT_TRUE(waitUntil([&] { return fakes_.registrations->waiting(); }));
    EXPECT_EQ(account.email(), "ada@example.com");
    fakes_.registrations->release(device("desk"));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(account.isWorking());
    // Store calls ran off the main thread, so a waiting store never blocks the event loop.
    EXPECT_FALSE(fakes_.storeCalls->anyOnMainThread());
}

TEST_F(AccountControllerTest, ASignOutWinsOverEveryStoreCallIssuedBeforeIt) {
    const struct {
        const char* name;
        // Issues store calls that wait, then signs out; the outcome is checked after.
        std::function<void(AccountController&, bool& done)> before;
    } cases[] = {
        // Quick sign-in then sign-out: the removal follows the save, and the sign-in ends
        // signed out, without registering.
        {"save",
         [this](AccountController& account, bool& done) {
             account.completeSignIn("github", "code-1", [&done] { done = true; });
             ASSERT_TRUE(waitUntil([&] { return fakes_.logins->waiting(); }));
             fakes_.logins->release(tokens());
             // Waits until the sign-in's save is issued and held, so the sign-out's clear comes
             // after it.
             ASSERT_TRUE(waitUntil([&] { return fakes_.storeCalls->log().back() == "save"; }));
         }},
        // The launch's read: the stored sign-in does not come back after the sign-out.
        {"restore",
         [](AccountController& account, bool& done) {
             account.restore();
             // restore() takes no completion, so done is set right away.
             done = true;
         }},
        // A serving status's read: no registration with the removed tokens.
        {"registration",
         [](AccountController& account, bool& done) {
             // The registration's read is held; after the sign-out it must not register with the
             // tokens it would find.
             account.registerThisMacIfSignedIn([&done] { done = true; });
         }},
    };
    for (const auto& c : cases) {
        *fakes_.storedTokens = tokens("old@example.com");
        auto& account = build();
        ASSERT_TRUE(waitUntil([&] { return account.email().has_value(); }));
        // Held only after the initial read, so the sign-out always follows a held call.
        fakes_.storeCalls->hold();
        bool done = false;
        c.before(account, done);
        // The email clears synchronously even though every store call is still waiting.
        account.signOut();
        EXPECT_FALSE(account.email()) << c.name;
        // Lets every held call through; they end in issue order, so clear ends last.
        fakes_.storeCalls->open();
        ASSERT_TRUE(waitUntil([&] { return done && fakes_.storeCalls->lastEnded("clear"); }))
            << c.name;
        settle();
        // Whatever the earlier call was, the end state is signed out: nothing stored, shown,
        // working or registered.
        EXPECT_FALSE(fakes_.storedTokens->has_value()) << c.name;
        EXPECT_FALSE(account.email()) << c.name;
        EXPECT_FALSE(account.registeredDeviceName()) << c.name;
        EXPECT_FALSE(account.isWorking()) << c.name;
        EXPECT_FALSE(account.errorMessage()) << c.name;
        EXPECT_TRUE(fakes_.registerCalls->empty()) << c.name;
    }
}

TEST_F(AccountControllerTest, ServingStatusesWhileTheStoreWaitsShareOneReadAfterThePendingSave) {
    auto& account = build();
    // The initial read is back before the store is held, so the log starts with those two loads.
    storeDone();
    fakes_.storeCalls->hold();
    bool signedIn = false;
    account.completeSignIn("github", "code-1", [&] { signedIn = true; });
    ASSERT_TRUE(waitUntil([&] { return fakes_.logins->waiting(); }));
    fakes_.logins->release(tokens());
    ASSERT_TRUE(waitUntil([&] { return fakes_.storeCalls->waiting(); }));
    int registered = 0;
    // Five calls while the save is held; all five completions must run.
    for (int i = 0; i < 5; ++i) account.registerThisMacIfSignedIn([&] { ++registered; });

    fakes_.registrations->setAutomatic([] { return device("desk"); });
    fakes_.storeCalls->open();
    ASSERT_TRUE(waitUntil([&] { return signedIn && registered == 5; }));
    settle();
    // The sign-in's registration, and one for the five: their read came after the save, so it
    // found the new tokens.
    ASSERT_EQ(fakes_.registerCalls->size(), 2u);
    EXPECT_EQ(fakes_.registerCalls->back().accessToken, "access-1");
    // The constructor's read, storeDone's read, the sign-in's save, then a single read for the
    // five.
    EXPECT_EQ(fakes_.storeCalls->log(), (std::vector<std::string>{"load", "load", "save", "load"}));
    EXPECT_FALSE(account.isWorking());
}

TEST(DeviceNameTest, PrettyHostNameFromMachineInfo) {
    const struct {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {"", std::nullopt},
        {"CHASSIS=laptop\n", std::nullopt},
        {"PRETTY_HOSTNAME=Desk\n", "Desk"},
        {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n", "Ada's Laptop"},
        {"PRETTY_HOSTNAME='Büro \"PC\"'", "Büro \"PC\""},
        {"PRETTY_HOSTNAME=\"a \\\"b\\\" \\\\ c\"\n", "a \"b\" \\ c"},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"# PRETTY_HOSTNAME=Nope\n", std::nullopt},
    };
    // Reads PRETTY_HOSTNAME from the text: unquoted, double or single quoted, with backslash
    // escapes in double quotes. Missing or empty values and commented lines give nullopt.
    for (const auto& c : cases) EXPECT_EQ(prettyHostName(c.text), c.name) << c.text;
    // The fallback device name is checked only for being non-empty on the test machine.
    EXPECT_FALSE(defaultDeviceName().empty());
}

}  // namespace
}  // namespace harrowlin::app
