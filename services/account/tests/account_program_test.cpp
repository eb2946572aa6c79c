// The harrowlin-account program on loopback, driven through the SDK's own clients, with GitHub
// and Google played by the test; the whole suite runs on SQLite and on PostgreSQL.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "fake_providers.h"
#include "harrowlin/core/async.h"
#include "harrowlin/core/posix_file.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/protocol/relay_token.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"
#include "harrowlin/sdk/http_session.h"
#include "harrowlin/sdk/relay_token_client.h"
#include "harrowlin/testing/account_process.h"
#include "harrowlin/testing/raw_websocket_client.h"
#include "harrowlin/testing/relay_process.h"
#include "harrowlin/testing/temporary_directory.h"
#include "postgres_server.h"

namespace harrowlin::account {
namespace {

using sdk::AccountServiceError;
using testing::AccountProcess;
using testing::FakeProviders;

// The key the service signs relay tokens with: SetUp writes it to relay.key for --relay-token-key,
// the tests verify issued tokens with these same bytes, and the relay test hands the same file to
// the relay as --token-key.
constexpr std::string_view kRelayKey = "relay-token-key-for-tests-0123456789";
// Two different pairing codes. Most tests register only the first, so a lookup of the second finds
// nothing; in the relay test the second names a different room.
constexpr std::string_view kPairingCode = "00112233445566778899aabbccddeeff";
constexpr std::string_view kOtherPairingCode = "ffeeddccbbaa99887766554433221100";

// Computed on the test's side from the same code the client sends, so expected fingerprints never
// depend on what the service reports.
std::string fingerprintOf(std::string_view code) {
    return protocol::PairingSecret::fromCode(code).value().fingerprint();
}

// Copies the bytes one for one; used for error bodies and raw response bodies.
std::string text(const protocol::Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The status of the error an operation throws, and its body; a test failure when it succeeds.
template <class T>
std::pair<int, std::string> refusal(asio::awaitable<T> operation) {
    // blockingWait runs the operation to completion on this thread; only AccountServiceError is
    // caught, so any other exception escapes and fails the test.
    try {
        blockingWait(std::move(operation));
    } catch (const AccountServiceError& error) {
        return {error.status(), text(error.body())};
    }
    // ADD_FAILURE records the failure but lets the test go on; status 0 matches none of the
    // statuses the tests expect.
    ADD_FAILURE() << "the operation succeeded";
    return {0, {}};
}

// Parameterized by storage: "postgres" uses a fresh database on a shared server, and any other
// value uses SQLite in the test's temporary directory.
class AccountProgramTest : public ::testing::TestWithParam<std::string> {
  public:
    void SetUp() override {
        if (GetParam() == "postgres") {
            // Without a reachable PostgreSQL server the postgres variant is skipped, not failed;
            // GTEST_SKIP returns from SetUp, so no service is started.
            if (const auto why = testing::PostgresServer::unavailable()) GTEST_SKIP() << *why;
            database_ = testing::PostgresServer::shared().newDatabase();
        } else {
            // The data/ directory does not exist yet, so the service has to create it.
            database_ = directory_ / "data/account.sqlite";
        }
        // The file ends in a newline, yet the tokens are verified with kRelayKey alone, so the
        // newline must not become part of the key.
        writeFile(directory_ / "relay.key", std::string(kRelayKey) + "\n");
        writeFile(directory_ / "github.secret", std::string(FakeProviders::kGitHubSecret) + "\n");
        // Every test begins with a service on default options; a test that needs other options
        // calls start again with extras.
        start();
    }

    void start(std::vector<std::string> extra = {}) {
        // The old service is destroyed before the new one is made, so two services never run at
        // once over the same database and files.
        service_.reset();
        service_ = std::make_unique<AccountProcess>(arguments(std::move(extra)));
    }

    // The service's arguments after --listen: its database, keys and providers, then `extra`.
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        // Database and keys come first, then the fake providers' options, then `extra`, so a
        // test's own options follow all the defaults.
        std::vector<std::string> arguments = {"--database",
                                              database_,
                                              "--relay-token-key",
                                              directory_ / "relay.key",
                                              "--github-client-secret-file",
                                              directory_ / "github.secret"};
        for (const auto& option : providers_.options()) arguments.push_back(option);
        for (auto& option : extra) arguments.push_back(std::move(option));
        return arguments;
    }

    // Ends the program with SIGTERM and expects a clean exit.
    void stop() {
        // A clean stop means the process exited with status 0, not that it died of the signal. If
        // waitForExit gives nothing within ten seconds, the assertion fails, and as ASSERT in a
        // void helper it returns from stop only.
        service_->process().signal(SIGTERM);
        const auto status = service_->process().waitForExit(std::chrono::seconds(10));
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        // The program prints its stop message on standard output.
        EXPECT_NE(service_->process().output().find("harrowlin-account stopped"),
                  std::string::npos);
    }

    // Each client reads the base URL of the current service_, so after start() it reaches the new
    // port; all of them share one HttpSession.
    sdk::AuthClient auth() const { return sdk::AuthClient(service_->baseURL(), session_); }
    sdk::DeviceRegistryClient devices(const sdk::AuthTokens& tokens) const {
        return sdk::DeviceRegistryClient(service_->baseURL(), tokens.accessToken, session_);
    }
    sdk::RelayTokenClient relay(const sdk::AuthTokens& tokens) const {
        return sdk::RelayTokenClient(service_->baseURL(), tokens.accessToken, session_);
    }

    sdk::AuthTokens signInWithGitHub(std::int64_t id, const std::string& login) {
        // The counter makes every code unique, because a code works only once. For login "octo"
        // the first code is "code-octo-1", which is why the log test searches for the prefix
        // "code-octo".
        const std::string code = "code-" + login + "-" + std::to_string(++codes_);
        // The fake GitHub answers this code with the given id and login, a display name of "Name
        // of <login>" and the email "<login>@example.com".
        providers_.addGitHubCode(code, {id, login, "Name of " + login, login + "@example.com"});
        return blockingWait(auth().login("github", code));
    }

    // A request as the SDK's HTTP client sends it, whatever it holds.
    sdk::HttpResponse raw(std::string method, std::string path, std::string body = {},
                          std::string contentType = "application/json",
                          std::optional<std::string> bearer = std::nullopt) {
        // Bypasses the typed clients, so tests can send wrong methods, wrong content types and
        // malformed or oversized bodies.
        sdk::HttpRequest request;
        request.method = std::move(method);
        request.url = service_->baseURL() + path;
        // An empty contentType means no Content-Type header at all.
        if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
        if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
        // POST and PATCH always carry a body, even an empty one; other methods carry one only when
        // `body` is not empty.
        if (!body.empty() || request.method == "POST" || request.method == "PATCH")
            request.body = protocol::Bytes(body.begin(), body.end());
        return blockingWait(session_->send(std::move(request)));
    }

    static void writeFile(const std::string& path, const std::string& contents) {
        // Opened with "w", so an existing file is replaced. The results of fputs and fclose go
        // unchecked, and a failed open returns from this helper only.
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(contents.c_str(), file);
        std::fclose(file);
    }

  protected:
    // Members are destroyed in reverse order: service_ goes first, so the child process never
    // outlives the fake providers or the files in directory_.
    testing::TemporaryDirectory directory_;
    std::string database_;
    FakeProviders providers_;
    // Shared, because every client made by auth(), devices() and relay() holds the same session.
    std::shared_ptr<sdk::HttpSession> session_ = std::make_shared<sdk::HttpSession>();
    std::unique_ptr<AccountProcess> service_;
    int codes_ = 0;
};

TEST_P(AccountProgramTest, EveryOperationThroughTheClients) {
    // GitHub id 583231 with login "octo"; the rest of the test goes through this one signed-in
    // user.
    const auto tokens = signInWithGitHub(583231, "octo");
    EXPECT_EQ(tokens.user.provider, "github");
    EXPECT_EQ(tokens.user.email, "octo@example.com");  // the primary verified address
    EXPECT_EQ(tokens.user.displayName, "Name of octo");
    EXPECT_EQ(blockingWait(auth().me(tokens.accessToken)), tokens.user);

    const auto registry = devices(tokens);
    const auto device =
        blockingWait(registry.registerDevice("Desk", "linux", std::string(kPairingCode)));
    EXPECT_EQ(device.name, "Desk");
    EXPECT_EQ(device.platform, "linux");
    EXPECT_EQ(device.pairingFingerprint, fingerprintOf(kPairingCode));
    EXPECT_TRUE(device.createdAt.has_value());
    // The same fingerprint again is 409, which the application counts as registered.
    EXPECT_EQ(refusal(registry.registerDevice("Desk", "linux", std::string(kPairingCode))).first,
              409);
    // With no pairing code the device has no fingerprint, and a second unpaired registration is
    // not a 409 duplicate.
    const auto unpaired = blockingWait(registry.registerDevice("Laptop", "linux", std::nullopt));
    EXPECT_FALSE(unpaired.pairingFingerprint.has_value());

    auto listed = blockingWait(registry.listDevices());
    // Sorted by name, "Desk" before "Laptop", so the check does not depend on the order the
    // service lists them in.
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // Compared with the values registration returned, so listing must give back exactly the same
    // fields.
    EXPECT_EQ(listed, (std::vector<sdk::DeviceSummary>{device, unpaired}));
    EXPECT_EQ(blockingWait(registry.lookupDevice(std::string(kPairingCode))), device);
    // An unregistered code yields no device rather than an error.
    EXPECT_EQ(blockingWait(registry.lookupDevice(std::string(kOtherPairingCode))), std::nullopt);

    const auto renamed = blockingWait(registry.renameDevice(device.id, "Study"));
    EXPECT_EQ(renamed.name, "Study");
    // Stores the last host and both ports; the assertions below read them back from the answer.
    const auto reported =
        blockingWait(registry.reportConnection(device.id, "192.0.2.7", 47800, 47801));
    EXPECT_EQ(reported.lastHost, "192.0.2.7");
    EXPECT_EQ(reported.lastControlPort, 47800);
    EXPECT_EQ(reported.lastMediaPort, 47801);
    EXPECT_TRUE(reported.lastSeenAt.has_value());

    const auto relayToken = blockingWait(relay(tokens).issueToken(fingerprintOf(kPairingCode)));
    EXPECT_EQ(relayToken.room, fingerprintOf(kPairingCode));
    // The lifetime must lie in (60, 600] seconds.
    EXPECT_GT(relayToken.expiresInSeconds, 60);
    EXPECT_LE(relayToken.expiresInSeconds, 600);
    const protocol::Bytes key(kRelayKey.begin(), kRelayKey.end());
    // The token is valid at the wall-clock time of issue and invalid one second past its lifetime;
    // with 300 seconds it is checked at now + 301.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_TRUE(protocol::verifyRelayToken(relayToken.token, key, relayToken.room, now));
    EXPECT_FALSE(protocol::verifyRelayToken(relayToken.token, key, relayToken.room,
                                            now + relayToken.expiresInSeconds + 1));

    // Deleting again gives 404, and only the unpaired device is left.
    blockingWait(registry.deleteDevice(device.id));
    EXPECT_EQ(refusal(registry.deleteDevice(device.id)).first, 404);
    EXPECT_EQ(blockingWait(registry.listDevices()), std::vector<sdk::DeviceSummary>{unpaired});
    // A relay token only for a device still registered.
    EXPECT_EQ(refusal(relay(tokens).issueToken(fingerprintOf(kPairingCode))).first, 403);

    // Nothing secret reaches the log.
    service_->process().readOutputUntil("removed device " + device.id);
    // readOutputUntil has already waited for the removal line, the last operation logged, so
    // output() holds everything up to it; errors() adds standard error.
    const std::string log = service_->process().output() + service_->process().errors();
    EXPECT_NE(log.find("signed in github user octo"), std::string::npos);
    // The prefix "code-octo" covers every GitHub code this login was given.
    for (const auto& secret :
         {tokens.accessToken, tokens.refreshToken, relayToken.token,
          std::string(FakeProviders::kGitHubSecret), std::string("code-octo")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_P(AccountProgramTest, GoogleIdTokensAreVerified) {
    const auto tokens = blockingWait(auth().login("google", providers_.googleToken("1001")));
    EXPECT_EQ(tokens.user.provider, "google");
    EXPECT_EQ(tokens.user.email, "1001@example.com");
    EXPECT_EQ(tokens.user.displayName, "User 1001");
    // The same person signs in as the same user; the keys came from the cache.
    EXPECT_EQ(blockingWait(auth().login("google", providers_.googleToken("1001"))).user.id,
              tokens.user.id);
    // Two logins and one fetch: the service reused the keys it fetched first.
    EXPECT_EQ(providers_.keyFetches(), 1);

    // A different RSA key, so its signature fails against the keys the fake provider publishes.
    const testing::TestRsaKey forger;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // Each token departs from an accepted one in exactly one respect, and each must get 401 with a
    // JSON object holding "error".
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"forged", providers_.googleToken("1001", {}, &forger)},
        {"expired", providers_.googleToken("1001", {{"exp", now - 3600}})},
        {"other audience", providers_.googleToken("1001", {{"aud", "someone-else"}})},
        {"other issuer", providers_.googleToken("1001", {{"iss", "https://example.com"}})},
        {"unverified email", providers_.googleToken("1001", {{"email_verified", false}})},
        {"not a JWT", "abc.def"},
    };
    for (const auto& [what, token] : refused) {
        const auto [status, body] = refusal(auth().login("google", token));
        EXPECT_EQ(status, 401) << what;
        // boost::json::parse throws on text that is not JSON, and as_object throws on a value that
        // is not an object; either ends the test with an exception.
        EXPECT_TRUE(boost::json::parse(body).as_object().contains("error")) << what;
    }
}

TEST_P(AccountProgramTest, BadGitHubCodesAreRefusedAndAnAbsentProviderIsNotSuccess) {
    // A code the fake GitHub was never given is refused with 401.
    EXPECT_EQ(refusal(auth().login("github", "never-given")).first, 401);
    // A code works once.
    providers_.addGitHubCode("once", {7, "ann", "Ann", "ann@example.com"});
    blockingWait(auth().login("github", "once"));
    EXPECT_EQ(refusal(auth().login("github", "once")).first, 401);

    // With the providers down, even a code that was given gets 502, an upstream failure rather
    // than a bad credential; Google fails the same way, because this fixture's service has not
    // fetched keys yet.
    providers_.setDown(true);
    providers_.addGitHubCode("while-down", {7, "ann", "Ann", "ann@example.com"});
    EXPECT_EQ(refusal(auth().login("github", "while-down")).first, 502);
    EXPECT_EQ(refusal(auth().login("google", providers_.googleToken("2002"))).first, 502);
}

TEST_P(AccountProgramTest, RefreshRotatesAndAReusedTokenEndsTheSignIn) {
    // Rotation: each refresh replaces both tokens of the pair, while the user stays the same.
    const auto first = signInWithGitHub(11, "rot");
    const auto second = blockingWait(auth().refresh(first.refreshToken));
    EXPECT_NE(second.refreshToken, first.refreshToken);
    EXPECT_NE(second.accessToken, first.accessToken);
    EXPECT_EQ(second.user, first.user);
    EXPECT_EQ(blockingWait(auth().me(second.accessToken)), first.user);
    // The replaced access token is gone with its pair.
    EXPECT_EQ(refusal(auth().me(first.accessToken)).first, 401);

    // The old refresh token again: refused, and the sign-in it belonged to ends for everyone.
    EXPECT_EQ(refusal(auth().refresh(first.refreshToken)).first, 401);
    // Reusing a replaced refresh token revoked the pair it had turned into as well: the access
    // token and the refresh token.
    EXPECT_EQ(refusal(auth().me(second.accessToken)).first, 401);
    EXPECT_EQ(refusal(auth().refresh(second.refreshToken)).first, 401);
    EXPECT_EQ(refusal(auth().refresh("never-issued")).first, 401);

    // Another sign-in of the same person is untouched.
    const auto other = signInWithGitHub(11, "rot");
    // A fresh sign-in of GitHub id 11 maps to the same user id as before.
    EXPECT_EQ(blockingWait(auth().me(other.accessToken)).id, first.user.id);
}

TEST_P(AccountProgramTest, AnotherUsersDevicesAreOutOfReach) {
    const auto ann = signInWithGitHub(1, "ann");
    const auto bob = signInWithGitHub(2, "bob");
    const auto annsDevice =
        blockingWait(devices(ann).registerDevice("Ann's", "linux", std::string(kPairingCode)));
    const auto bobs = devices(bob);

    // Bob sees none of Ann's devices, and a lookup by her code finds nothing for him.
    EXPECT_TRUE(blockingWait(bobs.listDevices()).empty());
    EXPECT_EQ(blockingWait(bobs.lookupDevice(std::string(kPairingCode))), std::nullopt);
    // A fingerprint taken by another user gives 403, while the owner registering it again gives
    // 409.
    EXPECT_EQ(refusal(bobs.registerDevice("Mine", "linux", std::string(kPairingCode))).first, 403);
    for (const auto& [status, body] :
         {refusal(bobs.renameDevice(annsDevice.id, "Taken")),
          refusal(bobs.deleteDevice(annsDevice.id)),
          refusal(bobs.reportConnection(annsDevice.id, "198.51.100.1", 1, 2))}) {
        // The answer for another user's device is the same 404 as for a missing one, and its body
        // does not carry the device's name.
        EXPECT_EQ(status, 404);
        EXPECT_EQ(body.find("Ann's"), std::string::npos);
    }
    EXPECT_EQ(refusal(relay(bob).issueToken(fingerprintOf(kPairingCode))).first, 403);
    // Ann's device is unchanged by Bob's attempts.
    EXPECT_EQ(blockingWait(devices(ann).listDevices()),
              std::vector<sdk::DeviceSummary>{annsDevice});
}

TEST_P(AccountProgramTest, ARestartKeepsUsersDevicesAndSignIns) {
    const auto tokens = signInWithGitHub(42, "keep");
    const auto device =
        blockingWait(devices(tokens).registerDevice("Kept", "linux", std::string(kPairingCode)));
    // stop() asserts a clean exit; start() then runs a new process over the same database and key
    // files.
    stop();
    start();
    // The access token, the device list and the refresh token all outlive the restart.
    EXPECT_EQ(blockingWait(auth().me(tokens.accessToken)), tokens.user);
    EXPECT_EQ(blockingWait(devices(tokens).listDevices()), std::vector<sdk::DeviceSummary>{device});
    const auto refreshed = blockingWait(auth().refresh(tokens.refreshToken));
    EXPECT_EQ(refreshed.user, tokens.user);
}

TEST_P(AccountProgramTest, BadInputGetsAJsonErrorAndChangesNothing) {
    const auto tokens = signInWithGitHub(5, "bad");
    const auto device =
        blockingWait(devices(tokens).registerDevice("Desk", "linux", std::string(kPairingCode)));
    const std::string bearer = tokens.accessToken;
    const std::string devicePath = "/devices/" + device.id;
    // One malformed request, the status it must get and whether it carries the signed-in user's
    // bearer.
    struct Case {
        std::string what, method, path, body, contentType;
        std::optional<std::string> bearer;
        int status;
    };
    // The oversized body holds 70 * 1024 = 71680 'a' characters plus its JSON wrapping, above the
    // 65536 bytes of 64 KiB.
    const std::vector<Case> cases = {
        {"unknown path", "GET", "/nothing", "", "", bearer, 404},
        {"wrong method", "GET", "/auth/login", "", "", std::nullopt, 405},
        {"wrong method on a device", "POST", devicePath, "{}", "application/json", bearer, 405},
        {"body over 64 KiB", "PATCH", devicePath,
         "{\"name\":\"" + std::string(70 * 1024, 'a') + "\"}", "application/json", bearer, 413},
        {"not JSON content", "PATCH", devicePath, R"({"name":"x"})", "text/plain", bearer, 415},
        {"malformed JSON", "PATCH", devicePath, R"({"name":)", "application/json", bearer, 400},
        {"ill-typed member", "PATCH", devicePath, R"({"name":7})", "application/json", bearer, 400},
        {"empty name", "PATCH", devicePath, R"({"name":""})", "application/json", bearer, 400},
        {"port as text", "POST", devicePath + "/connection",
         R"({"host":"a.example","controlPort":"1","mediaPort":2})", "application/json", bearer,
         400},
        {"port out of range", "POST", devicePath + "/connection",
         R"({"host":"a.example","controlPort":70000,"mediaPort":2})", "application/json", bearer,
         400},
        {"host that is no host", "POST", devicePath + "/connection",
         R"({"host":"a b/c","controlPort":1,"mediaPort":2})", "application/json", bearer, 400},
        {"fingerprint not hex", "POST", "/devices",
         R"({"name":"x","platform":"linux","pairingFingerprint":"XYZ"})", "application/json",
         bearer, 400},
        {"unknown provider", "POST", "/auth/login", R"({"provider":"myspace","token":"t"})",
         "application/json", std::nullopt, 400},
        {"no bearer", "GET", "/devices", "", "", std::nullopt, 401},
        {"unknown bearer", "GET", "/devices", "", "", std::string("forged"), 401},
        {"lookup without fingerprint", "GET", "/devices/lookup", "", "", bearer, 400},
    };
    // Every refusal, 404 and 405 included, must have a body that parses as a JSON object holding
    // "error".
    for (const auto& c : cases) {
        const auto answer = raw(c.method, c.path, c.body, c.contentType, c.bearer);
        EXPECT_EQ(answer.status, c.status) << c.what;
        boost::system::error_code ec;
        const auto body = boost::json::parse(text(answer.body), ec);
        EXPECT_TRUE(!ec && body.is_object() && body.as_object().contains("error")) << c.what;
    }
    // No rejected request changed the device.
    EXPECT_EQ(blockingWait(devices(tokens).listDevices()), std::vector<sdk::DeviceSummary>{device});
}

TEST_P(AccountProgramTest, TooManySignInsFromOneAddressAreTurnedAway) {
    // With three attempts allowed, three wrong codes get 401 and the fourth gets 429, so failed
    // attempts count too.
    start({"--login-attempts", "3"});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refusal(auth().login("github", "wrong")).first, 401);
    const auto [status, body] = refusal(auth().login("github", "wrong"));
    EXPECT_EQ(status, 429);
    EXPECT_NE(body.find("error"), std::string::npos);
}

TEST_P(AccountProgramTest, AnExpiredAccessTokenIsRefused) {
    // One-second access tokens; the sleep of 2.1 seconds is over twice that, which leaves room for
    // lifetimes counted in whole seconds.
    start({"--access-token-lifetime", "1"});
    const auto tokens = signInWithGitHub(9, "short");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const auto [status, body] = refusal(auth().me(tokens.accessToken));
    EXPECT_EQ(status, 401);
    EXPECT_NE(body.find("error"), std::string::npos);
    // The refresh token still renews it. The renewed token would live a second too; used later
    // than that on a loaded machine it would be refused, so it comes from a service that gives
    // tokens their usual lifetime.
    stop();
    // A service on the usual lifetime over the same database, so the old refresh token is still on
    // record.
    start();
    const auto renewed = blockingWait(auth().refresh(tokens.refreshToken));
    EXPECT_EQ(blockingWait(auth().me(renewed.accessToken)), tokens.user);
}

TEST_P(AccountProgramTest, ARelayTokenAdmitsToTheRealRelayForThatRoomOnly) {
    // A real relay process reading the same key file as the account service.
    testing::RelayProcess relayProcess({"--token-key", directory_ / "relay.key"});
    const auto port = relayProcess.port();
    const auto tokens = signInWithGitHub(77, "relayed");
    blockingWait(devices(tokens).registerDevice("Desk", "linux", std::string(kPairingCode)));
    blockingWait(devices(tokens).registerDevice("Other", "linux", std::string(kOtherPairingCode)));
    const auto issued = blockingWait(relay(tokens).issueToken(fingerprintOf(kPairingCode)));

    const std::string room = "/relay/" + fingerprintOf(kPairingCode);
    const std::string otherRoom = "/relay/" + fingerprintOf(kOtherPairingCode);
    using testing::RawWebSocketClient;
    // refusal gives 0 when the relay admits the connection and the HTTP status otherwise: the
    // token opens its room and that room's "-media" sibling, but gets 403 at the other device's
    // room.
    EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", port, room + "?token=" + issued.token), 0u);
    EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", port, room + "-media?token=" + issued.token),
              0u);
    EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", port, otherRoom + "?token=" + issued.token),
              403u);
}

// The first line of what arrives on fd: where the service listens.
std::string firstLine(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls in 100 ms slices so the 20-second deadline is checked often; one read can bring more
    // than one line, and all of it is returned.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // A timeout or a poll error only goes round the loop again until the deadline.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        // A read of 0 or -1 adds nothing and the loop goes on.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    // When no newline came in time, the partial text is returned and the regex assertion fails,
    // showing it.
    return text;
}

// The service's standard output is a FIFO that the test holds: after the line that says where the
// service listens, nobody reads it (full) or nobody has it open any more (closed). Every refused
// sign-in is a line of the log, far more of them than a pipe holds; the service keeps answering
// and stops cleanly all the same.
TEST_P(AccountProgramTest, KeepsAnsweringWhenItsOutputIsFullOrClosed) {
    // The fixture's own service is ended; this test starts its own through a shell in each round.
    service_.reset();
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "full");
        const std::string output = directory_ / (closed ? "closed" : "full");
        // A separate FIFO per round, because mkfifo fails when the path already exists.
        ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
        // Open for reading and writing, so that neither this open nor the service's waits for
        // the other end.
        agent::UniqueFd held(::open(output.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(held);
        // $0 is the program and $@ the rest of its arguments; exec puts the service in the shell's
        // place so SIGTERM reaches it directly, and the FIFO path comes from the environment
        // rather than the command text.
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" > \"$HARROWLIN_TEST_OUTPUT\"",
                                          HARROWLIN_ACCOUNT_PATH, "--listen", "127.0.0.1:0"};
        // With one attempt allowed, only the first wrong sign-in gets 401 and every later one gets
        // 429.
        for (auto& argument : arguments({"--login-attempts", "1"})) shell.push_back(argument);
        testing::ChildProcess service("/bin/sh", shell, {{"HARROWLIN_TEST_OUTPUT", output}});
        // The test reads the first line through its read-write descriptor; after that it reads
        // nothing more.
        const std::string listening = firstLine(held.get());
        std::smatch match;
        ASSERT_TRUE(std::regex_search(listening, match,
                                      std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)")))
            << listening << service.errors();
        const std::string baseURL = "http://127.0.0.1:" + match[1].str();
        // In the closed round the last reader goes away, so the service's writes to the FIFO fail
        // with EPIPE or raise SIGPIPE; in the full round the descriptor stays open but unread, so
        // the pipe fills up.
        if (closed) held.reset();

        // The ten-second timeout turns a service that stopped answering into a failure instead of
        // a hang.
        const auto status = [&](std::string method, std::string path) {
            sdk::HttpRequest request;
            request.method = std::move(method);
            request.url = baseURL + path;
            request.timeout = std::chrono::seconds(10);
            if (request.method == "POST") {
                const std::string body = R"({"provider":"github","token":"wrong"})";
                request.headers.emplace_back("Content-Type", "application/json");
                request.body = protocol::Bytes(body.begin(), body.end());
            }
            return blockingWait(session_->send(std::move(request))).status;
        };
        EXPECT_EQ(status("POST", "/auth/login"), 401);
        int turnedAway = 0;
        // 1500 refused sign-ins, each a line of the log, far more than the pipe holds; every one
        // must still be answered with 429.
        for (int i = 0; i < 1500; ++i) turnedAway += status("POST", "/auth/login") == 429;
        EXPECT_EQ(turnedAway, 1500);
        // Without a bearer, /auth/me must still get 401 after all that logging.
        EXPECT_EQ(status("GET", "/auth/me"), 401);

        // Even with its output full or closed, the service must end with status 0 on SIGTERM.
        service.signal(SIGTERM);
        const auto exit = service.waitForExit(std::chrono::seconds(10));
        ASSERT_TRUE(exit);
        EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
    }
}

// The name generator makes the suffixes "sqlite" and "postgres" in the test names.
INSTANTIATE_TEST_SUITE_P(Storage, AccountProgramTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace harrowlin::account
