#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "harrowlin/core/async.h"
#include "harrowlin/sdk/auth_client.h"
#include "harrowlin/sdk/oauth_web_flow.h"
#include "harrowlin/testing/scripted_http_server.h"
#include "local_account_service.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using testing::LocalAccountService;
using testing::ScriptedHttpServer;

// The query items of a URL, decoded, in order.
std::vector<std::pair<std::string, std::string>> queryItems(std::string_view url) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& param : boost::urls::parse_uri(url)->params())
        items.emplace_back(param.key, param.value);
    return items;
}

OAuthFlowError::Case flowFailure(asio::awaitable<std::string> operation) {
    try {
        blockingWait(std::move(operation));
    } catch (const OAuthFlowError& error) {
        return error.kind();
    }
    throw std::logic_error("the flow did not fail");
}

TEST(OAuthProvidersTest, PKCEVerifiersAndChallenges) {
    // RFC 7636, appendix B.
    EXPECT_EQ(GoogleOAuth::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::string first = GoogleOAuth::codeVerifier();
    const std::string second = GoogleOAuth::codeVerifier();
    EXPECT_NE(first, second);
    for (const auto& verifier : {first, second}) {
        EXPECT_EQ(verifier.size(), 43u);
        EXPECT_EQ(verifier.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(GoogleOAuth::codeChallenge(verifier).size(), 43u);
        EXPECT_EQ(GoogleOAuth::codeChallenge(verifier), GoogleOAuth::codeChallenge(verifier));
    }
}

TEST(OAuthProvidersTest, AuthorizationURLsCarryTheirItemsInOrder) {
    EXPECT_EQ(GitHubOAuth::authorizeURL("st&te=1+2"),
              "https://github.com/login/oauth/authorize?client_id=Xs69rxK4sRb7Ot0aWm3u"
              "&redirect_uri=harrowlin://oauth/github&scope=read:user%20user:email"
              "&state=st%26te%3D1%2B2");
    using Items = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(queryItems(GitHubOAuth::authorizeURL("s")),
              (Items{{"client_id", "Xs69rxK4sRb7Ot0aWm3u"},
                     {"redirect_uri", "harrowlin://oauth/github"},
                     {"scope", "read:user user:email"},
                     {"state", "s"}}));

    GoogleOAuth::Hosts local;
    local.authorization = "http://127.0.0.1:9/";
    const std::string google = GoogleOAuth::authorizeURL("s", "challenge", local);
    EXPECT_THAT(google, ::testing::StartsWith("http://127.0.0.1:9/o/oauth2/v2/auth?client_id="));
    EXPECT_EQ(queryItems(google), (Items{{"client_id", std::string(GoogleOAuth::clientID)},
                                         {"redirect_uri", std::string(GoogleOAuth::redirectURI)},
                                         {"response_type", "code"},
                                         {"scope", "openid email profile"},
                                         {"state", "s"},
                                         {"code_challenge", "challenge"},
                                         {"code_challenge_method", "S256"}}));
    EXPECT_EQ(GoogleOAuth::redirectURI,
              std::string(GoogleOAuth::callbackScheme) + ":/oauth2redirect");
}

TEST(OAuthProvidersTest, AnApplicationOfItsOwnAsksWithItsIdAndItsReversedScheme) {
    EXPECT_EQ(GoogleOAuth::callbackSchemeFor(GoogleOAuth::clientID),
              std::string(GoogleOAuth::callbackScheme));
    EXPECT_EQ(GoogleOAuth::redirectURIFor("77-abc.apps.googleusercontent.com"),
              "com.googleusercontent.apps.77-abc:/oauth2redirect");
    for (const char* refused :
         {"", ".apps.googleusercontent.com", "77-abc.example.com", "a b.apps.googleusercontent.com",
          "a/b.apps.googleusercontent.com"}) {
        EXPECT_EQ(GoogleOAuth::callbackSchemeFor(refused), std::nullopt) << refused;
    }

    using Items = std::vector<std::pair<std::string, std::string>>;
    GoogleOAuth::Hosts own;
    own.clientID = "77-abc.apps.googleusercontent.com";
    const auto google = queryItems(GoogleOAuth::authorizeURL("s", "c", own));
    EXPECT_EQ(Items(google.begin(), google.begin() + 2),
              (Items{{"client_id", "77-abc.apps.googleusercontent.com"},
                     {"redirect_uri", "com.googleusercontent.apps.77-abc:/oauth2redirect"}}));
    const auto gitHub = queryItems(GitHubOAuth::authorizeURL("s", {.clientID = "Own"}));
    EXPECT_EQ(gitHub.front(), (std::pair<std::string, std::string>{"client_id", "Own"}));
}

TEST(OAuthProvidersTest, ParseCodeTakesTheFirstStateExactly) {
    struct Case {
        const char* url;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"harrowlin://oauth/github?code=abc&state=S1", "abc"},
        {"harrowlin://oauth/github?state=S1&code=a%2Fb+c", "a/b+c"},
        {"harrowlin://oauth/github?code=abc&state=s1", std::nullopt},
        {"harrowlin://oauth/github?state=S1&state=other&code=abc", "abc"},
        {"harrowlin://oauth/github?state=other&state=S1&code=abc", std::nullopt},
        {"harrowlin://oauth/github?code=first&code=second&state=S1", "first"},
        {"harrowlin://oauth/github?State=S1&code=abc", std::nullopt},
        {"harrowlin://oauth/github?state&code=abc", std::nullopt},
        {"harrowlin://oauth/github?error=access_denied&state=S1", std::nullopt},
        {"harrowlin://oauth/github?state=S1&code", std::nullopt},
        {"harrowlin://oauth/github", std::nullopt},
        // An empty query before a fragment: no items, and nothing read beyond the query.
        {"harrowlin://oauth/github?#", std::nullopt},
        {"harrowlin://oauth/github?#state=S1&code=abc", std::nullopt},
        {"harrowlin://oauth/github?code=abc&state=S1%", std::nullopt},
        {"not a url?code=abc&state=S1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GitHubOAuth::parseCode(c.url, "S1"), c.code) << c.url;
        EXPECT_EQ(GoogleOAuth::parseCode(c.url, "S1"), c.code) << c.url;
    }
}

// Google's token endpoint, played by a scripted server.
class GoogleExchangeTest : public ::testing::Test {
  protected:
    std::string exchange(std::string code) {
        GoogleOAuth::Hosts hosts;
        hosts.token = service.baseURL();
        return blockingWait(
            GoogleOAuth::exchangeCodeForIDToken(std::move(code), "verifier-1", session, hosts));
    }

    ScriptedHttpServer service;
    std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
};

TEST_F(GoogleExchangeTest, PostsTheFormAndReturnsTheIDToken) {
    service.script({.method = "POST",
                    .path = "/token",
                    .body = R"({"access_token":"a","id_token":"eyJ.id.token","expires_in":3599})"});
    EXPECT_EQ(exchange("4/0A b+c"), "eyJ.id.token");
    const auto request = service.requests().back();
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    std::map<std::string, std::string> fields;
    std::string_view body = request.body;
    while (!body.empty()) {
        const auto item = body.substr(0, body.find('&'));
        body.remove_prefix(std::min(body.size(), item.size() + 1));
        fields.emplace(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
    }
    EXPECT_EQ(
        fields,
        (std::map<std::string, std::string>{
            {"grant_type", "authorization%5Fcode"},
            {"code", "4%2F0A%20b%2Bc"},
            {"client_id",
             "402771958316%2Dq7hk2mzt0wce85lrxa3nfy6dpu1gbs4v%2Eapps%2Egoogleusercontent%2Ecom"},
            {"redirect_uri",
             "com%2Egoogleusercontent%2Eapps%2E402771958316%2Dq7hk2mzt0wce85lrxa3nfy6dpu1gbs4v%3A%"
             "2Foauth2redirect"},
            {"code_verifier", "verifier%2D1"}}));
}

TEST_F(GoogleExchangeTest, AnswersWithoutAUsableIDTokenCannotStart) {
    const ScriptedHttpServer::ScriptedReply replies[] = {
        {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Bad Request"})"},
        {.body = R"({"id_token":""})"},
        {.body = R"({"id_token":null})"},
        {.body = R"({"id_token":7})"},
        {.body = "<html>"},
        {.status = 204},
    };
    for (const auto& reply : replies) {
        service.script(reply);
        try {
            exchange("code");
            ADD_FAILURE() << reply.body;
        } catch (const OAuthFlowError& error) {
            EXPECT_EQ(error.kind(), OAuthFlowError::Case::cannotStart) << reply.body;
        }
    }
    // No answer at all is the session's error, unchanged.
    service.script({.raw = "nonsense\r\n"});
    EXPECT_THROW(exchange("code"), HttpSession::Error);
}

// Plays the provider: reads the authorization URL and sends the browser to the redirect URI.
struct FakeProvider {
    std::function<void(std::string)> deliver;
    std::string code = "the-code";
    int opened = 0;

    bool operator()(const std::string& url, const std::function<void()>&) {
        ++opened;
        std::string redirect, state;
        for (const auto& [key, value] : queryItems(url)) {
            if (key == "redirect_uri") redirect = value;
            if (key == "state") state = value;
        }
        deliver(redirect + "?code=" + code + "&state=" + state);
        return true;
    }
};

TEST(OAuthWebFlowTest, SignsInWithGitHubThroughTheBrowserAndTheService) {
    LocalAccountService service;
    service.providers().addGitHubCode("the-code", {7, "ann", "Ann", "ann@example.com"});
    auto session = std::make_shared<HttpSession>();
    std::unique_ptr<OAuthWebFlow> flow;
    std::vector<bool> taken;
    // The callback reaches the application later and on another thread, as a URL handler would.
    std::thread handler;
    FakeProvider provider{[&](std::string url) {
        handler = std::thread([&, url] { taken.push_back(flow->deliver(url)); });
    }};
    flow = std::make_unique<OAuthWebFlow>(std::ref(provider));

    const auto signIn = [&]() -> asio::awaitable<AuthTokens> {
        // Values are named before each co_await: g++ 12 mishandles temporaries built inside one.
        const std::string state = "state-42";
        std::string url = GitHubOAuth::authorizeURL(state);
        std::string scheme(GitHubOAuth::callbackScheme);
        const std::string callback = co_await flow->authenticate(std::move(url), std::move(scheme));
        std::optional<std::string> code = GitHubOAuth::parseCode(callback, state);
        if (!code) throw std::runtime_error("no code in " + callback);
        const AuthClient client(service.baseURL(), session);
        std::string provider = "github";
        co_return co_await client.login(std::move(provider), std::move(*code));
    };
    const AuthTokens tokens = blockingWait(signIn());
    handler.join();
    EXPECT_EQ(tokens.user.provider, "github");
    EXPECT_EQ(tokens.user.displayName, "Ann");
    EXPECT_EQ(provider.opened, 1);
    EXPECT_EQ(taken, std::vector<bool>{true});
    // The flow is over: nothing more is taken.
    EXPECT_FALSE(flow->deliver("harrowlin://oauth/github?code=x&state=state-42"));
}

TEST(OAuthWebFlowTest, CallbacksOfOtherSchemesAreNotTaken) {
    OAuthWebFlow* self = nullptr;
    std::vector<bool> taken;
    OAuthWebFlow flow([&](const std::string&, auto) {
        taken.push_back(self->deliver("https://example.com/?code=x"));
        taken.push_back(self->deliver("not a url"));
        taken.push_back(self->deliver("HarrowLin://oauth/github?code=x"));  // scheme case ignored
        taken.push_back(self->deliver("harrowlin://oauth/github?code=again"));
        return true;
    });
    self = &flow;
    EXPECT_FALSE(flow.deliver("harrowlin://oauth/github?code=early"));  // no flow waits yet
    EXPECT_EQ(blockingWait(flow.authenticate("https://provider/", "harrowlin")),
              "HarrowLin://oauth/github?code=x");
    EXPECT_EQ(taken, (std::vector<bool>{false, false, true, false}));
}

TEST(OAuthWebFlowTest, FlowsThatEndWithoutACallback) {
    // The opener fails, by answer or by exception.
    OAuthWebFlow refusing([](const std::string&, auto) { return false; });
    EXPECT_EQ(flowFailure(refusing.authenticate("https://p/", "harrowlin")),
              OAuthFlowError::Case::cannotStart);
    OAuthWebFlow throwing(
        [](const std::string&, auto) -> bool { throw std::runtime_error("no browser"); });
    EXPECT_EQ(flowFailure(throwing.authenticate("https://p/", "harrowlin")),
              OAuthFlowError::Case::cannotStart);

    // Nobody comes back within the time-out.
    OAuthWebFlow silent([](const std::string&, auto) { return true; }, 100ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(flowFailure(silent.authenticate("https://p/", "harrowlin")),
              OAuthFlowError::Case::cancelled);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

    // Cancelled by the application.
    OAuthWebFlow* self = nullptr;
    std::thread application;
    OAuthWebFlow cancelled([&](const std::string&, auto) {
        application = std::thread([&] { self->cancel(); });
        return true;
    });
    self = &cancelled;
    EXPECT_EQ(flowFailure(cancelled.authenticate("https://p/", "harrowlin")),
              OAuthFlowError::Case::cancelled);
    application.join();

    // The launcher fails after it started (xdg-open without a browser): at once, not at the
    // time-out, and a late report after the flow ended changes nothing.
    std::thread launcher;
    std::function<void()> report;
    OAuthWebFlow failing([&](const std::string&, std::function<void()> failed) {
        report = failed;
        launcher = std::thread([failed] { failed(); });
        return true;
    });
    EXPECT_EQ(flowFailure(failing.authenticate("https://p/", "harrowlin")),
              OAuthFlowError::Case::cannotStart);
    launcher.join();
    report();
    EXPECT_EQ(failing.waiting(), 0u);
}

// Sign-ins started one after the other wait side by side: each callback completes the flow whose
// state it carries, in whatever order they come, and one that carries no waiting state is taken
// by none.
TEST(OAuthWebFlowTest, FlowsWaitSideBySideEachForTheCallbackWithItsState) {
    asio::io_context context;
    std::vector<std::string> opened;
    OAuthWebFlow flow([&](const std::string& url, auto) {
        opened.push_back(url);
        return true;
    });
    std::vector<std::string> results;
    auto run = [&](std::string state) -> asio::awaitable<void> {
        std::string url = "https://p/authorize?client_id=c&state=" + state;
        std::string scheme = "harrowlin";
        try {
            const std::string callback =
                co_await flow.authenticate(std::move(url), std::move(scheme));
            results.push_back(state + ": " + callback);
        } catch (const OAuthFlowError& error) {
            results.push_back(state + ": " + error.what());
        }
    };
    asio::co_spawn(context, run("S1"), asio::detached);
    asio::co_spawn(context, run("S2"), asio::detached);
    asio::post(context, [&] {
        EXPECT_EQ(flow.waiting(), 2u);
        EXPECT_FALSE(flow.deliver("harrowlin://cb?code=0&state=S3"));
        EXPECT_FALSE(flow.deliver("harrowlin://cb?code=0&state=s1"));  // states match exactly
        EXPECT_FALSE(flow.deliver("harrowlin://cb?code=0"));
        EXPECT_FALSE(flow.deliver("other://cb?code=0&state=S1"));
        EXPECT_TRUE(flow.deliver("harrowlin://cb?code=1&state=S1"));
        EXPECT_FALSE(flow.deliver("harrowlin://cb?code=1&state=S1"));  // that flow is over
        EXPECT_TRUE(flow.deliver("harrowlin://cb?state=S2&code=2"));
    });
    context.run();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(results, (std::vector<std::string>{"S1: harrowlin://cb?code=1&state=S1",
                                                 "S2: harrowlin://cb?state=S2&code=2"}));
    EXPECT_EQ(flow.waiting(), 0u);
}

// The flows waiting at once are bounded: one more ends the oldest, and cancel() ends them all.
TEST(OAuthWebFlowTest, WaitingFlowsAreBoundedAndCancelEndsThemAll) {
    asio::io_context context;
    OAuthWebFlow flow([](const std::string&, auto) { return true; });
    std::vector<std::string> results;
    auto run = [&](std::string state) -> asio::awaitable<void> {
        std::string url = "https://p/?state=" + state;
        std::string scheme = "harrowlin";
        try {
            results.push_back(co_await flow.authenticate(std::move(url), std::move(scheme)));
        } catch (const OAuthFlowError& error) {
            results.push_back(state + ": " + error.what());
        }
    };
    for (std::size_t i = 0; i <= OAuthWebFlow::kMaxWaiting; ++i)
        asio::co_spawn(context, run("S" + std::to_string(i)), asio::detached);
    asio::post(context, [&] {
        EXPECT_EQ(flow.waiting(), OAuthWebFlow::kMaxWaiting);
        EXPECT_FALSE(flow.deliver("harrowlin://cb?code=1&state=S0"));
        flow.cancel();
    });
    context.run();
    ASSERT_EQ(results.size(), OAuthWebFlow::kMaxWaiting + 1);
    EXPECT_EQ(results.front(), "S0: OAuthFlowError: cancelled");
    EXPECT_EQ(std::count_if(results.begin(), results.end(),
                            [](const std::string& r) { return r.ends_with(": cancelled"); }),
              static_cast<long>(results.size()));
    EXPECT_EQ(flow.waiting(), 0u);
}

}  // namespace
}  // namespace harrowlin::sdk
