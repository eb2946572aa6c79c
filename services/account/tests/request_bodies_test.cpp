// The service's readers of request bodies and provider answers, on inputs the program tests do
// not reach easily.

#include "harrowlin/account/request_bodies.h"

#include <gtest/gtest.h>

#include "harrowlin/account/account_command_line.h"
#include "harrowlin/account/identity_providers.h"

namespace harrowlin::account {
namespace {

// Hosts that pass include names with inner hyphens, dotted IPv4, IPv6 literals and a single
// letter. Colons pass only in the IPv6 forms, since "a:b" below is refused.
TEST(RequestBodiesTest, HostsAndFingerprints) {
    for (const char* host : {"example.com", "a-b.example", "192.0.2.1", "::1", "fe80::1", "x"}) {
        EXPECT_TRUE(request_bodies::isHost(host)) << host;
    }
    // Refused: the empty string, a hyphen at either end of a label, an empty label, a space, a
    // slash, a colon outside IPv6, a lone dot, and bytes outside ASCII.
    for (const char* host :
         {"", "-a.example", "a-.example", "a..b", "a b", "a/b", "a:b", ".", "\xc3\xa9.example"}) {
        EXPECT_FALSE(request_bodies::isHost(host)) << host;
    }
    // A first label of 64 characters is refused, even though the rest of the name is valid.
    EXPECT_FALSE(request_bodies::isHost(std::string(64, 'a') + ".example"));
    // A fingerprint passes at exactly 64 lowercase characters. The same length in upper case, or
    // one character fewer, is refused.
    EXPECT_TRUE(request_bodies::isFingerprint(std::string(64, 'a')));
    EXPECT_FALSE(request_bodies::isFingerprint(std::string(64, 'A')));
    EXPECT_FALSE(request_bodies::isFingerprint(std::string(63, 'a')));
}

TEST(RequestBodiesTest, BodiesAreReadStrictly) {
    // A key the reader does not know ("extra") is passed over. A null pairingFingerprint gives an
    // empty optional rather than a refusal.
    const auto device = request_bodies::newDevice(
        R"({"name":"Desk","platform":"linux","pairingFingerprint":null,"extra":1})");
    EXPECT_EQ(device.name, "Desk");
    EXPECT_FALSE(device.pairingFingerprint.has_value());
    EXPECT_EQ(
        request_bodies::connection(R"({"host":"h","controlPort":1,"mediaPort":65535})").mediaPort,
        65535);

    // Each of these must throw BadRequest: a missing or empty token, an array in place of an
    // object, a number where a string belongs, a NUL inside a name, a name of 201 characters, text
    // after the object, a port of 0 or 1.5, an empty fingerprint, and a byte that is not valid
    // UTF-8.
    const std::vector<std::function<void()>> refused = {
        [] { request_bodies::login(R"({"provider":"github"})"); },
        [] { request_bodies::login(R"({"provider":"github","token":""})"); },
        [] { request_bodies::login(R"([])"); },
        [] { request_bodies::refresh(R"({"refreshToken":1})"); },
        [] { request_bodies::newDevice(R"({"name":"a\u0000b","platform":"linux"})"); },
        [] {
            request_bodies::newDevice("{\"name\":\"" + std::string(201, 'n') +
                                      "\",\"platform\":\"linux\"}");
        },
        [] { request_bodies::rename(R"({"name":"x"} trailing)"); },
        [] { request_bodies::connection(R"({"host":"h","controlPort":0,"mediaPort":1})"); },
        [] { request_bodies::connection(R"({"host":"h","controlPort":1.5,"mediaPort":1})"); },
        [] { request_bodies::relayToken(R"({"fingerprint":""})"); },
        [] { request_bodies::relayToken("\xff"); },
    };
    // The index goes into the failure message, so a body that is not refused can be told from the
    // others.
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_THROW(refused[i](), BadRequest) << i;
    }
}

TEST(ProviderAnswersTest, GitHubAnswers) {
    // An answer with access_token gives the token. One with an error field counts as a refused
    // credential, while text that is not JSON counts as a failing provider.
    EXPECT_EQ(provider_answers::githubAccessToken(R"({"access_token":"t","scope":""})"), "t");
    EXPECT_THROW(provider_answers::githubAccessToken(R"({"error":"bad_verification_code"})"),
                 CredentialRefused);
    EXPECT_THROW(provider_answers::githubAccessToken("<html>"), ProviderUnavailable);
    // The answer is refused as a provider fault when its id is given as a string, not a number.
    EXPECT_THROW(provider_answers::githubUser(R"({"id":"1","login":"a"})"), ProviderUnavailable);
    // Here no address qualifies: the primary one is unverified and the other has no primary flag.
    // Unreadable JSON also gives nothing rather than an exception.
    EXPECT_EQ(provider_answers::githubPrimaryEmail(
                  R"([{"email":"a@x","primary":true,"verified":false},{"email":"b@x"}])"),
              std::nullopt);
    EXPECT_EQ(provider_answers::githubPrimaryEmail("not json"), std::nullopt);
}

TEST(ProviderAnswersTest, GoogleTokensAndKeys) {
    // An ID token must have exactly three dot-separated parts; two or four parts are refused, as
    // is the token below with an empty last part.
    EXPECT_THROW(provider_answers::googleIdToken("a.b"), CredentialRefused);
    EXPECT_THROW(provider_answers::googleIdToken("a.b.c.d"), CredentialRefused);
    // {"alg":"none"}.{}.
    EXPECT_THROW(provider_answers::googleIdToken("eyJhbGciOiJub25lIn0.e30."), CredentialRefused);
    // A key of a type the reader does not take (EC here) is skipped, which leaves an empty set. A
    // "keys" member that is not an array counts as a provider fault.
    EXPECT_TRUE(provider_answers::googleKeys(R"({"keys":[{"kty":"EC","kid":"k"}]})").empty());
    EXPECT_THROW(provider_answers::googleKeys(R"({"keys":{}})"), ProviderUnavailable);
}

TEST(AccountCommandLineTest, OptionsAndDefaults) {
    const std::string_view full[] = {"--listen",
                                     "[::1]:0",
                                     "--database",
                                     "postgresql://db/x",
                                     "--access-token-lifetime",
                                     "60",
                                     "--login-attempts",
                                     "5"};
    const auto line = parseAccountCommandLine(full);
    // The brackets around an IPv6 host are stripped, and port 0 is accepted.
    EXPECT_EQ(line.host, "::1");
    EXPECT_EQ(line.database, "postgresql://db/x");
    EXPECT_EQ(line.accessTokenLifetime, 60);
    EXPECT_EQ(line.loginAttemptsPerMinute, 5);
    // Refused: no arguments at all (so no --listen), --cert without --key, --github-client-secret
    // (the -file form below is read), 0 login attempts, and a lifetime that is not a number.
    const std::vector<std::vector<std::string_view>> refused = {
        {},
        {"--listen", "127.0.0.1:1", "--cert", "c.pem"},
        {"--listen", "127.0.0.1:1", "--github-client-secret", "s"},
        {"--listen", "127.0.0.1:1", "--login-attempts", "0"},
        {"--listen", "127.0.0.1:1", "--access-token-lifetime", "x"},
    };
    for (const auto& arguments : refused) {
        EXPECT_THROW(parseAccountCommandLine(arguments), AccountCommandLineError);
    }
    // XDG_DATA_HOME, when set, wins over HOME/.local/share; with neither variable there is no
    // default path.
    EXPECT_EQ(defaultDatabasePath({{"HOME", "/home/u"}}),
              "/home/u/.local/share/harrowlin/account.sqlite");
    EXPECT_EQ(defaultDatabasePath({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}}),
              "/d/harrowlin/account.sqlite");
    EXPECT_EQ(defaultDatabasePath({}), std::nullopt);
}

TEST(AccountCommandLineTest, EachOptionLandsInItsOwnField) {
    // Every option gets its own value, so two options that fill the same field would show up as a
    // mismatch.
    const std::string_view full[] = {"--listen",
                                     "127.0.0.1:1",
                                     "--database",
                                     "d",
                                     "--relay-token-key",
                                     "r",
                                     "--github-client-id",
                                     "gi",
                                     "--github-client-secret-file",
                                     "gs",
                                     "--google-client-id",
                                     "oi",
                                     "--github-token-url",
                                     "gt",
                                     "--github-api-url",
                                     "ga",
                                     "--google-keys-url",
                                     "ok",
                                     "--cert",
                                     "c",
                                     "--key",
                                     "k"};
    const auto line = parseAccountCommandLine(full);
    EXPECT_EQ(line.database, "d");
    EXPECT_EQ(line.relayTokenKeyFile, "r");
    EXPECT_EQ(line.gitHubClientID, "gi");
    EXPECT_EQ(line.githubClientSecretFile, "gs");
    EXPECT_EQ(line.googleClientID, "oi");
    EXPECT_EQ(line.githubTokenURL, "gt");
    EXPECT_EQ(line.githubApiURL, "ga");
    EXPECT_EQ(line.googleKeysURL, "ok");
    EXPECT_EQ(line.certificateFile, "c");
    EXPECT_EQ(line.keyFile, "k");
}

}  // namespace
}  // namespace harrowlin::account
