/*
 * Tests for the account service clients (sign-in, device registry, relay tokens) and the
 * HttpSession they share. Most tests run against a local account service behind a
 * ScriptedHttpServer, which records every request and can swap in a scripted answer for the next
 * one. Request-side tests read the recorded requests. Answer-side tests script raw replies and
 * check what record or error kind comes back. The last group uses bare servers to check
 * certificate verification, body size limits, and that requests left waiting never block the
 * caller's single-threaded executor.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "harrowlin/core/async.h"
#include "harrowlin/protocol/base64.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/device_registry_client.h"
#include "harrowlin/sdk/relay_token_client.h"
#include "harrowlin/testing/scripted_http_server.h"
#include "io_thread.h"
#include "local_account_service.h"

namespace harrowlin::sdk {
namespace {

using harrowlin::testing::LocalAccountService;
using harrowlin::testing::ScriptedHttpServer;
using Case = AccountServiceError::Case;
using namespace std::chrono_literals;

// The pairing code used across tests. Its fingerprint from protocol::PairingSecret::fromCode is
// what registration, lookup and relay tokens carry, so tests compare against that fingerprint and
// never the code.
constexpr std::string_view pairingCode = "00112233445566778899aabbccddeeff";

// Copies one byte per char, so embedded zeros and high bytes survive. This is what lets error
// bodies be compared byte for byte.
std::string text(const protocol::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// boost::json throws for malformed text and for a value that is not an object, so a bad body fails
// the test at once instead of yielding an empty object.
boost::json::object jsonObject(const std::string& body) {
    return boost::json::parse(body).as_object();
}

// The error an operation throws; a test failure when it succeeds.
template <class Error, class T>
Error failureOf(asio::awaitable<T> operation) {
    // blockingWait runs the operation to completion on this thread. An exception of any type other
    // than Error passes through and fails the test with its own message.
    try {
        blockingWait(std::move(operation));
    } catch (const Error& error) {
        return error;
    }
    // Reached only when the operation returned normally.
    throw std::logic_error("the operation did not fail");
}

// URL-safe Base64 without padding, decoded.
std::string fromBase64URL(std::string text) {
    // protocol::base64Decode takes the standard alphabet with padding, so the two URL-safe letters
    // are mapped back first.
    for (char& c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (text.size() % 4) text += '=';
    // Padding restores a multiple of four: a 32-byte MAC is 43 characters unpadded and becomes 44
    // with one '='. An empty optional from the decoder becomes an exception, so a malformed token
    // fails the test.
    auto bytes = protocol::base64Decode(text);
    if (!bytes) throw std::invalid_argument("not base64url: " + text);
    return std::string(bytes->begin(), bytes->end());
}

// The clients against the account service program, through a scripted server in front of it
// that records what they send and answers what a test scripts.
class AccountClientsTest : public ::testing::Test {
  public:
    // Registers the provider code that signIn() exchanges. The user it maps to is what tokens.user
    // is compared against.
    AccountClientsTest() {
        account.providers().addGitHubCode("github-code", {1, "ann", "Ann", "ann@example.com"});
    }

    AuthTokens signIn() { return blockingWait(auth().login("github", "github-code")); }

    // An empty base means the scripted server's own URL. A test passes another base to check which
    // parts of it are kept.
    AuthClient auth(std::string base = {}) const {
        return AuthClient(base.empty() ? service.baseURL() : base, session);
    }
    // Every client built here shares the fixture's one HttpSession, so the tests exercise one
    // session across many operations.
    DeviceRegistryClient devices(const std::string& accessToken) const {
        return DeviceRegistryClient(service.baseURL(), accessToken, session);
    }
    RelayTokenClient relay(const std::string& accessToken) const {
        return RelayTokenClient(service.baseURL(), accessToken, session);
    }

    // The newest request the scripted server recorded; tests call it only after an operation has
    // sent something.
    ScriptedHttpServer::Request lastRequest() const { return service.requests().back(); }

    // Declaration order matters: account is constructed before service, which is built from
    // account.port() and sits in front of it.
    LocalAccountService account;
    ScriptedHttpServer service{account.port()};
    std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
};

// encodeRecord leaves out an absent optional member (the user's email here) rather than writing
// null. decodeRecord rejects a null where a string is required, and a number where the string id
// belongs.
TEST(AccountRecordsTest, TokensAreKeptAsJSONAndReadBackStrictly) {
    const AuthTokens tokens{"a", "r", {"u", "github", std::nullopt, "Ann"}};
    const std::string json = encodeRecord(tokens);
    EXPECT_EQ(
        json,
        R"({"accessToken":"a","refreshToken":"r","user":{"id":"u","provider":"github","displayName":"Ann"}})");
    EXPECT_EQ(decodeRecord<AuthTokens>(json), tokens);
    EXPECT_THROW(decodeRecord<AuthTokens>(
                     R"({"accessToken":"a","refreshToken":null,"user":{"id":"u","provider":"g"}})"),
                 protocol::DecodingError);
    EXPECT_THROW(decodeRecord<AuthTokens>(
                     R"({"accessToken":"a","refreshToken":"r","user":{"id":1,"provider":"g"}})"),
                 protocol::DecodingError);
}

TEST_F(AccountClientsTest, SignInRegistrationAndRelayTokenRoundTrip) {
    const auto secret = *protocol::PairingSecret::fromCode(pairingCode);
    // Times the whole path from sign-in to relay token and prints it. The assertions then tie the
    // device's fingerprint and the token's room to the same pairing secret.
    const auto started = std::chrono::steady_clock::now();

    const AuthTokens tokens = signIn();
    const AuthUser me = blockingWait(auth().me(tokens.accessToken));
    const DeviceSummary device = blockingWait(
        devices(tokens.accessToken).registerDevice("desk", "linux", std::string(pairingCode)));
    const RelayTokenResponse relayToken =
        blockingWait(relay(tokens.accessToken).issueToken(secret.fingerprint()));

    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::cout << "sign-in, me, registration and relay token: "
              << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us\n";

    EXPECT_FALSE(tokens.user.id.empty());
    EXPECT_EQ(tokens.user, (AuthUser{tokens.user.id, "github", "ann@example.com", "Ann"}));
    EXPECT_EQ(me, tokens.user);
    EXPECT_EQ(device.name, "desk");
    EXPECT_EQ(device.platform, "linux");
    EXPECT_EQ(device.pairingFingerprint, secret.fingerprint());
    EXPECT_EQ(relayToken.room, secret.fingerprint());
    EXPECT_EQ(relayToken.expiresInSeconds, 300);

    // The token is what the relay checks: HMAC-SHA256 of the encoded payload under its key.
    const auto dot = relayToken.token.find('.');
    ASSERT_NE(dot, std::string::npos);
    // The token is two base64url parts joined by a dot. Only the first part is signed, and it is
    // signed in its encoded form, so the MAC is computed over the text before the dot.
    const std::string encodedPayload = relayToken.token.substr(0, dot);
    const std::string_view key = LocalAccountService::kRelayKey;
    // SHA-256 gives 32 bytes; macLength receives how many HMAC actually wrote, and only those are
    // compared.
    std::uint8_t mac[32];
    unsigned int macLength = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(encodedPayload.data()), encodedPayload.size(), mac,
         &macLength);
    EXPECT_EQ(fromBase64URL(relayToken.token.substr(dot + 1)), std::string(mac, mac + macLength));
    const std::string payload = fromBase64URL(encodedPayload);
    // A string prefix rather than a JSON comparison pins the member order (room first, then exp)
    // as well as the room's value.
    EXPECT_THAT(payload,
                ::testing::StartsWith("{\"room\":\"" + secret.fingerprint() + "\",\"exp\":"));
    const auto exp = jsonObject(payload).at("exp").as_int64();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // exp is in Unix seconds. The 5-second margin absorbs the time between issuing the token and
    // this check, around the 300-second lifetime asserted above.
    EXPECT_NEAR(static_cast<double>(exp), static_cast<double>(now + 300), 5);
}

TEST_F(AccountClientsTest, RequestsCarryExactlyTheHeadersAndMembersOfEachOperation) {
    // Each request is inspected right after its operation. Login and refresh send JSON without
    // Authorization; GETs send a bearer token with no body and no Content-Type.
    const AuthTokens tokens = signIn();
    const auto login = lastRequest();
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/auth/login");
    EXPECT_EQ(login.header("Authorization"), std::nullopt);
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    EXPECT_EQ(jsonObject(login.body),
              (boost::json::object{{"provider", "github"}, {"token", "github-code"}}));

    // The renewed tokens are used from here on, so the later requests also show that a refreshed
    // access token is accepted.
    const AuthTokens renewed = blockingWait(auth().refresh(tokens.refreshToken));
    const auto refresh = lastRequest();
    EXPECT_EQ(refresh.header("Authorization"), std::nullopt);
    EXPECT_EQ(jsonObject(refresh.body),
              (boost::json::object{{"refreshToken", tokens.refreshToken}}));

    blockingWait(auth().me(renewed.accessToken));
    const auto me = lastRequest();
    EXPECT_EQ(me.method, "GET");
    EXPECT_EQ(me.header("Authorization"), "Bearer " + renewed.accessToken);
    EXPECT_EQ(me.header("Content-Type"), std::nullopt);
    EXPECT_EQ(me.body, "");

    const DeviceSummary device =
        blockingWait(devices(renewed.accessToken).registerDevice("desk", "linux", std::nullopt));
    const DeviceSummary reported = blockingWait(
        devices(renewed.accessToken).reportConnection(device.id, "100.64.0.7", 47800, 47801));
    const auto report = lastRequest();
    EXPECT_EQ(report.target, "/devices/" + device.id + "/connection");
    EXPECT_EQ(report.header("Authorization"), "Bearer " + renewed.accessToken);
    // Numbers as JSON numbers, which the service checks.
    EXPECT_EQ(jsonObject(report.body),
              (boost::json::object{
                  {"host", "100.64.0.7"}, {"controlPort", 47800}, {"mediaPort", 47801}}));
    EXPECT_EQ(reported.lastHost, "100.64.0.7");
    EXPECT_EQ(reported.lastControlPort, 47800);
    EXPECT_EQ(reported.lastMediaPort, 47801);

    // A body-less GET again; its request must carry no Content-Type either.
    blockingWait(devices(renewed.accessToken).listDevices());
    EXPECT_EQ(lastRequest().header("Content-Type"), std::nullopt);

    // Nothing but what each operation lists: no Accept, Expect or other defaults.
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.header("Accept"), std::nullopt) << request.target;
        EXPECT_EQ(request.header("Expect"), std::nullopt) << request.target;
    }
}

// Only the first /auth/me is scripted silent. The test expects the 200 ms timer to end that call
// well under the 2-second bound, and the second me() on the same session must then reach the
// service and succeed.
TEST_F(AccountClientsTest, ACallEndsWhenItsTimerFiresAndTheSessionGoesOn) {
    const AuthTokens tokens = signIn();
    service.script({.path = "/auth/me", .neverAnswer = true});
    sdk::testing::IoThread io;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(io.runAgainstTimer(auth().me(tokens.accessToken), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(io.run(auth().me(tokens.accessToken)).email, "ann@example.com");
}

TEST_F(AccountClientsTest, TheBaseURLsOwnPathQueryAndFragmentAreReplaced) {
    // Only the scheme, host and port of the base survive: the request target is the operation's
    // path alone, with no prefix, query or fragment.
    blockingWait(auth(service.baseURL() + "/api/v1/?region=eu#top").login("github", "github-code"));
    EXPECT_EQ(lastRequest().target, "/auth/login");
}

TEST_F(AccountClientsTest, RegistrationSendsTheFingerprintOfTheCodeNeverTheCode) {
    const std::string token = signIn().accessToken;
    const auto client = devices(token);

    const DeviceSummary plain = blockingWait(client.registerDevice("desk", "linux", std::nullopt));
    EXPECT_EQ(jsonObject(lastRequest().body),
              (boost::json::object{{"name", "desk"}, {"platform", "linux"}}));
    EXPECT_EQ(plain.pairingFingerprint, std::nullopt);

    // The dashed, upper-case spelling registered below must give the same fingerprint as
    // pairingCode, since the body is compared against this value.
    const std::string fingerprint = protocol::PairingSecret::fromCode(pairingCode)->fingerprint();
    const DeviceSummary paired = blockingWait(
        client.registerDevice("laptop", "linux", "0011-2233-4455-6677-8899-AABB-CCDD-EEFF"));
    const auto request = lastRequest();
    EXPECT_EQ(jsonObject(request.body),
              (boost::json::object{
                  {"name", "laptop"}, {"platform", "linux"}, {"pairingFingerprint", fingerprint}}));
    // A fragment of the code appearing in the body would mean the code itself was sent.
    EXPECT_EQ(request.body.find("8899"), std::string::npos);
    EXPECT_EQ(paired.pairingFingerprint, fingerprint);

    // The same code again: the service says it is registered already.
    const auto again = failureOf<DeviceRegistryError>(
        client.registerDevice("laptop", "linux", std::string(pairingCode)));
    EXPECT_EQ(again.kind(), Case::http);
    EXPECT_EQ(again.status(), 409);

    EXPECT_EQ(blockingWait(client.lookupDevice(std::string(pairingCode))), paired);
    EXPECT_EQ(lastRequest().target, "/devices/lookup?fingerprint=" + fingerprint);

    // Invalid codes fail in the client before any request is made, which the unchanged request
    // count at the end proves.
    const std::size_t sent = service.requests().size();
    // One code is a character short; the other ends in a character that is not a hex digit.
    for (const std::string code :
         {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeefg"}) {
        EXPECT_EQ(failureOf<DeviceRegistryError>(client.registerDevice("x", "linux", code)).kind(),
                  Case::invalidPairingCode);
        EXPECT_EQ(failureOf<DeviceRegistryError>(client.lookupDevice(code)).kind(),
                  Case::invalidPairingCode);
    }
    EXPECT_EQ(service.requests().size(), sent);
}

TEST_F(AccountClientsTest, DeviceLifecycleAgainstTheService) {
    const auto client = devices(signIn().accessToken);
    // A freshly signed-in account starts with no devices.
    EXPECT_TRUE(blockingWait(client.listDevices()).empty());
    const DeviceSummary device =
        blockingWait(client.registerDevice("desk", "linux", std::string(pairingCode)));
    const DeviceSummary renamed = blockingWait(client.renameDevice(device.id, "study"));
    EXPECT_EQ(renamed.name, "study");
    EXPECT_EQ(lastRequest().method, "PATCH");
    EXPECT_EQ(blockingWait(client.listDevices()), std::vector<DeviceSummary>{renamed});

    blockingWait(client.deleteDevice(device.id));  // 204, empty body
    EXPECT_EQ(lastRequest().method, "DELETE");
    EXPECT_TRUE(blockingWait(client.listDevices()).empty());
    // Gone: the service's 404 means absent for a lookup, and an error elsewhere.
    EXPECT_EQ(blockingWait(client.lookupDevice(std::string(pairingCode))), std::nullopt);
    const auto rename = failureOf<DeviceRegistryError>(client.renameDevice(device.id, "x"));
    EXPECT_EQ(rename.status(), 404);
    EXPECT_EQ(failureOf<DeviceRegistryError>(client.deleteDevice(device.id)).status(), 404);
}

// One scripted answer to one operation, and what the client makes of it.
struct ScriptedCase {
    const char* name;
    // Scripted on the server before run is called, so the operation's single request receives
    // exactly this answer.
    ScriptedHttpServer::ScriptedReply reply;
    // Runs the operation; returns a description of its result, or throws.
    std::function<std::string(AccountClientsTest&)> run;
    std::string expected;  // "result: ..." or "error: <case> <status>"
};

// Indexes names by the Case enumerator's integer value, so the array has to follow the enum's
// order. Only http errors carry a status. Example: http with 404 gives "error: http 404".
std::string describe(const AccountServiceError& error) {
    static const char* names[] = {"http", "transport", "decoding", "invalidPairingCode"};
    std::string text = std::string("error: ") + names[static_cast<int>(error.kind())];
    if (error.kind() == Case::http) text += " " + std::to_string(error.status());
    return text;
}

TEST_F(AccountClientsTest, ScriptedAnswersBecomeRecordsOrTheRightError) {
    // device4 holds only the device members these cases treat as required. Renaming must return it
    // re-encoded unchanged, which shows no default members are added.
    const std::string device4 = R"({"id":"d","name":"n","platform":"linux","status":"online"})";
    // Each lambda runs one operation against the scripted answer and re-encodes the record, so
    // dropped, defaulted or unknown members show up in the description text.
    auto me = [](AccountClientsTest& t) {
        const AuthUser user = blockingWait(t.auth().me("token"));
        return "result: " + encodeRecord(user);
    };
    auto refresh = [](AccountClientsTest& t) {
        return "result: " + encodeRecord(blockingWait(t.auth().refresh("r")));
    };
    auto lookup = [](AccountClientsTest& t) {
        auto device = blockingWait(t.devices("token").lookupDevice(std::string(pairingCode)));
        return "result: " + (device ? encodeRecord(*device) : std::string("absent"));
    };
    auto list = [](AccountClientsTest& t) {
        return "result: " + std::to_string(blockingWait(t.devices("token").listDevices()).size());
    };
    auto rename = [](AccountClientsTest& t) {
        return "result: " + encodeRecord(blockingWait(t.devices("token").renameDevice("d", "n")));
    };
    auto remove = [](AccountClientsTest& t) {
        blockingWait(t.devices("token").deleteDevice("d"));
        return std::string("result: deleted");
    };
    auto relay = [](AccountClientsTest& t) {
        // The fingerprint sent does not matter here; the scripted reply decides the result.
        return "result: " + encodeRecord(blockingWait(t.relay("token").issueToken("")));
    };
    using R = ScriptedHttpServer::ScriptedReply;
    const std::vector<ScriptedCase> cases = {
        {"user without optional members", R{.body = R"({"id":"u","provider":"google"})"}, me,
         R"(result: {"id":"u","provider":"google"})"},
        {"null email reads as absent",
         R{.body = R"({"id":"u","provider":"github","email":null,"extra":[1]})"}, me,
         R"(result: {"id":"u","provider":"github"})"},
        {"tokens without refreshToken",
         R{.body = R"({"accessToken":"a","user":{"id":"u","provider":"github"}})"}, refresh,
         "error: decoding"},
        {"204 with an empty body", R{.status = 204}, refresh, "error: decoding"},
        {"302 is not followed", R{.status = 302, .headers = {{"Location", "/auth/me"}}}, me,
         "error: http 302"},
        {"500 with HTML", R{.status = 500, .body = "<html>", .contentType = "text/html"}, me,
         "error: http 500"},
        {"lookup answered null", R{.body = "null"}, lookup, "result: absent"},
        {"lookup answered 404", R{.status = 404, .body = R"({"error":"none"})"}, lookup,
         "result: absent"},
        {"lookup answered 500", R{.status = 500}, lookup, "error: http 500"},
        {"empty device list", R{.body = "[]"}, list, "result: 0"},
        {"device without status", R{.body = R"([{"id":"d","name":"n","platform":"linux"}])"}, list,
         "error: decoding"},
        {"device with only required members", R{.body = device4}, rename, "result: " + device4},
        {"port as a string",
         R{.body =
               R"({"id":"d","name":"n","platform":"p","status":"s","lastControlPort":"47800"})"},
         rename, "error: decoding"},
        {"delete answered 200 with a body", R{.body = R"({"deleted":true})"}, remove,
         "result: deleted"},
        {"delete answered 204", R{.status = 204}, remove, "result: deleted"},
        {"relay token", R{.body = R"({"token":"t","room":"r","expiresInSeconds":60})"}, relay,
         R"(result: {"token":"t","room":"r","expiresInSeconds":60})"},
        {"relay token without room", R{.body = R"({"token":"t","expiresInSeconds":60})"}, relay,
         "error: decoding"},
        {"relay lifetime as a string",
         R{.body = R"({"token":"t","room":"r","expiresInSeconds":"60"})"}, relay,
         "error: decoding"},
        {"relay token refused", R{.status = 403, .body = R"({"error":"no"})"}, relay,
         "error: http 403"},
    };
    // Scripts one reply per case and runs that case's operation. An AccountServiceError becomes
    // its description, while any other exception fails the whole test.
    for (const auto& c : cases) {
        service.script(c.reply);
        std::string result;
        try {
            result = c.run(*this);
        } catch (const AccountServiceError& error) {
            result = describe(error);
        }
        EXPECT_EQ(result, c.expected) << c.name;
    }
    // Every scripted answer was asked for exactly once: the 302 was not followed.
    EXPECT_EQ(service.requests().size(), cases.size());
}

TEST_F(AccountClientsTest, AnErrorBodyIsKeptByteForByte) {
    // The explicit length keeps the bytes after the embedded NUL, where a constructor taking a C
    // string would stop. The body mixes CR LF and a 0xff byte, so error.body() must return raw
    // bytes and not text.
    const std::string body = std::string("{\"error\":\"expired\"}\r\n\0\xff tail", 27);
    service.script({.status = 401, .body = body});
    const auto error = failureOf<AuthClientError>(auth().me("stale"));
    EXPECT_EQ(error.kind(), Case::http);
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(text(error.body()), body);
    // And the service's own refusal of an unknown token.
    const auto refused = failureOf<RelayTokenError>(relay("unknown").issueToken("f"));
    // The local service's own refusal of an unknown token also keeps its JSON body readable
    // through body().
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(jsonObject(text(refused.body())).at("error"), "missing, unknown or expired token");
}

TEST_F(AccountClientsTest, URLsThatCannotBeFormedSendNothing) {
    // A target containing a space cannot form a URL. The client fails as transport with an
    // "invalid url" text naming the path, and sends nothing.
    const auto rename = failureOf<DeviceRegistryError>(devices("t").renameDevice("a b", "n"));
    EXPECT_EQ(rename.kind(), Case::transport);
    EXPECT_EQ(rename.text(), "invalid url: /devices/a b");

    const auto login =
        failureOf<AuthClientError>(AuthClient("not a url", session).login("github", "c"));
    EXPECT_EQ(login.text(), "invalid url: /auth/login");

    const auto token =
        failureOf<RelayTokenError>(RelayTokenClient("::", "t", session).issueToken("f"));
    EXPECT_EQ(token.kind(), Case::transport);
    EXPECT_EQ(token.text(), "invalid url");

    // No request of the three reached the server.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountClientsTest, FailuresBelowHTTPAreTransport) {
    // Bytes that are not an HTTP answer.
    service.script({.raw = "SSH-2.0-OpenSSH_9.2\r\n"});
    // Bytes that do not begin an HTTP response are a transport failure with its own text, not a
    // decoding error.
    const auto garbage = failureOf<AuthClientError>(auth().me("t"));
    EXPECT_EQ(garbage.kind(), Case::transport);
    EXPECT_EQ(garbage.text(), "non-HTTP response");

    // A host that accepts and never answers, with a short time-out.
    service.script({.neverAnswer = true});
    // A session-wide default would be longer; the 300 ms passed to this client is what ends the
    // call.
    const auto silent = failureOf<DeviceRegistryError>(
        DeviceRegistryClient(service.baseURL(), "t", session, 300ms).listDevices());
    EXPECT_EQ(silent.kind(), Case::transport);
    EXPECT_THAT(silent.text(), ::testing::HasSubstr("imed out"));

    // A port where nothing listens.
    std::string closedBase;
    {
        // A server built and destroyed inside this scope leaves behind a port where nothing
        // listens.
        ScriptedHttpServer gone;
        closedBase = gone.baseURL();
    }
    const auto refused =
        failureOf<RelayTokenError>(RelayTokenClient(closedBase, "t", session).issueToken("f"));
    EXPECT_EQ(refused.kind(), Case::transport);
    EXPECT_FALSE(refused.text().empty());

    // A token that would add a header line of its own is not sent.
    const std::size_t sent = service.requests().size();
    // CR LF inside a token would start a header line of its own. The client refuses before
    // sending, as the unchanged request count shows.
    const auto injected = failureOf<AuthClientError>(auth().me("t\r\nX-Admin: 1"));
    EXPECT_EQ(injected.kind(), Case::transport);
    EXPECT_EQ(service.requests().size(), sent);
}

// A TLS server on 127.0.0.1 with a certificate nobody vouches for; it takes one connection.
class UntrustedTLSServer {
  public:
    UntrustedTLSServer() {
        key_ = EVP_EC_gen("P-256");
        certificate_ = X509_new();
        X509_set_version(certificate_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate_), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate_), 3600);
        X509_set_pubkey(certificate_, key_);
        X509_NAME* name = X509_get_subject_name(certificate_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(certificate_, name);
        X509_sign(certificate_, key_, EVP_sha256());
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, certificate_);
        SSL_CTX_use_PrivateKey(context_, key_);

        // Binding with a zeroed address asks for an ephemeral loopback port; getsockname then
        // reads back the port the kernel chose.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error("cannot listen");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Serves a single connection. SSL_accept is expected to fail once the client rejects the
        // certificate; either way the connection is then freed and closed.
        thread_ = std::thread([this] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, connection);
            SSL_accept(ssl);  // the client is expected to give up
            SSL_free(ssl);
            ::close(connection);
        });
    }
    ~UntrustedTLSServer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
        thread_.join();
        ::close(listener_);
        // The thread is joined above before the context it used is freed.
        SSL_CTX_free(context_);
        X509_free(certificate_);
        EVP_PKEY_free(key_);
    }

    std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    EVP_PKEY* key_ = nullptr;
    X509* certificate_ = nullptr;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Even a default session verifies certificates: the call fails as transport, with a text that
// mentions the certificate.
TEST(HttpSessionTest, CertificatesAreVerified) {
    UntrustedTLSServer server;
    const auto error = failureOf<AuthClientError>(
        AuthClient(server.baseURL(), std::make_shared<HttpSession>()).me("t"));
    EXPECT_EQ(error.kind(), Case::transport);
    EXPECT_THAT(error.text(), ::testing::HasSubstr("certificate"));
}

TEST(HttpSessionTest, ABodyOverTheLimitFailsAsTransport) {
    ScriptedHttpServer service;
    // The first reply, at 4096 bytes, is over the 1024-byte limit given to the session. The second
    // is exactly 1024 and must pass, so a body equal to the limit is allowed and the session stays
    // usable after the failure.
    service.script({.body = std::string(4096, 'x')});
    service.script({.body = std::string(1024, 'x')});
    auto session = std::make_shared<HttpSession>(1024);
    HttpRequest request;
    request.url = service.baseURL() + "/big";
    try {
        blockingWait(session->send(request));
        FAIL() << "a 4 KiB body passed a 1 KiB limit";
    } catch (const HttpSession::Error& error) {
        EXPECT_EQ(error.kind(), HttpSession::Error::Case::transport);
    }
    EXPECT_EQ(blockingWait(session->send(request)).body.size(), 1024u);
}

TEST(HttpSessionTest, WaitingRequestsNeverHoldTheCallersExecutor) {
    ScriptedHttpServer service;
    auto session = std::make_shared<HttpSession>();
    for (int i = 0; i < 3; ++i) service.script({.path = "/silent", .neverAnswer = true});
    for (int i = 0; i < 20; ++i) service.script({.path = "/auth/me", .status = 401});

    // Everything below runs on this one thread, so a request that blocked it would keep the twenty
    // answered requests from ever completing.
    asio::io_context context;  // run by this thread alone
    asio::cancellation_signal cancel;
    std::vector<std::string> events;
    auto silent = [&](std::string url) -> asio::awaitable<void> {
        HttpRequest request;
        request.url = std::move(url);
        try {
            co_await session->send(std::move(request));
            events.push_back("answered");
        } catch (const HttpSession::Error& error) {
            events.push_back(std::string("failed: ") + error.what());
        }
    };
    // One waits to be cancelled, one for the session to go.
    asio::co_spawn(context, silent(service.baseURL() + "/silent"),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(context, silent(service.baseURL() + "/silent"), asio::detached);
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            // Meanwhile, on the same thread, other requests are answered.
            for (int i = 0; i < 20; ++i) {
                HttpRequest request;
                request.url = service.baseURL() + "/auth/me";
                const HttpResponse response = co_await session->send(std::move(request));
                if (response.status != 401) events.push_back("unexpected status");
            }
            events.push_back("20 answered");
            // 22 recorded requests means both silent requests reached the server along with the
            // twenty, so the cancellation below hits requests that are in flight.
            while (service.requests().size() < 22) {
                asio::steady_timer pause(context, 10ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            cancel.emit(asio::cancellation_type::terminal);
            // The pause lets the cancelled request record its event before the session is reset.
            asio::steady_timer pause(context, 50ms);
            co_await pause.async_wait(asio::use_awaitable);
            // Resetting the session makes the unbound silent request fail with "cancelled" as
            // well, as the expected events show.
            session.reset();
        },
        asio::detached);
    // run returns once every spawned coroutine has finished, so events is complete when it is
    // checked.
    context.run();
    EXPECT_EQ(events,
              (std::vector<std::string>{"20 answered", "failed: cancelled", "failed: cancelled"}));
}

}  // namespace
}  // namespace harrowlin::sdk
