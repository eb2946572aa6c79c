// The SDK through the harrowlin-relay program to a harrowlin-agent program joined to it, as a
// phone that cannot reach the agent's ports uses it: control, terminal and screen over relay
// links, the relay going away, and a wss relay that the client must trust.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "agent_process.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/sdk/agent_control_client.h"
#include "harrowlin/sdk/media_client.h"
#include "harrowlin/sdk/sdk_error.h"
#include "harrowlin/testing/first_key_frame.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/relay_process.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/test_certificates.h"
#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "io_thread.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using harrowlin::testing::RelayProcess;
using testing::AgentProcess;
using testing::IoThread;

std::string fingerprintOf(const AgentProcess& agent) {
    return protocol::PairingSecret::fromCode(agent.pairingCode())->fingerprint();
}

// What an application's own coroutine meets when it awaits a relay connect, written each way an
// application may write it: the options defaulted, built in the co_await, or named; the control
// client's and the media client's. Each attempt's HTTP status in that order (0 for a failure
// without one, -1 for a link the relay took), every client disconnected afterwards.
asio::awaitable<std::vector<int>> connectEveryWay(std::string url) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<int> statuses;
    for (int form = 0; form < 6; ++form) {
        auto client = AgentControlClient::create(executor);
        auto media = MediaClient::create(executor, 5s);
        RelayOptions named;
        named.idleTimeout = 10s;
        try {
            switch (form) {
                case 0:
                    co_await client->connectViaRelay(url, "not-a-token");
                    break;
                case 1:
                    co_await client->connectViaRelay(url, "not-a-token", RelayOptions{});
                    break;
                case 2:
                    co_await client->connectViaRelay(url, "not-a-token", named);
                    break;
                case 3:
                    co_await media->connectViaRelay(url + "-media", "not-a-token");
                    break;
                case 4:
                    co_await media->connectViaRelay(url + "-media", "not-a-token", RelayOptions{});
                    break;
                default:
                    co_await media->connectViaRelay(url + "-media", "not-a-token", named);
            }
            statuses.push_back(-1);
        } catch (const SDKError& error) {
            statuses.push_back(error.httpStatus());
        }
        client->disconnect();
        media->disconnect();
    }
    co_return statuses;
}

class RelayProgramSDKTest : public ::testing::Test {
  protected:
    // A client joined through the relay and authenticated (the relay holds a client that comes
    // before the agent's link until that link is there).
    std::shared_ptr<AgentControlClient> joinedClient(const std::string& base,
                                                     const AgentProcess& agent) {
        auto client = AgentControlClient::create(io_.executor());
        client->setOnDisconnect([this] { ++disconnects_; });
        io_.run(client->connectViaRelay(base + "/relay/" + fingerprintOf(agent), "test-token"));
        io_.run(client->authenticate(agent.pairingCode(), "sdk-relay-test"));
        return client;
    }

    IoThread io_;
    std::atomic<int> disconnects_ = 0;
};

TEST_F(RelayProgramSDKTest, ControlTerminalAndScreenGoThroughTheRelay) {
    harrowlin::testing::XvfbServer xvfb(1280, 720);
    harrowlin::testing::X11TestWindow window(xvfb.displayName(), 0, 0, 1280, 720);
    window.drawColourBars();
    window.sync();
    RelayProcess relay;
    AgentProcess agent(xvfb.displayName(), {"--relay-base", relay.baseURL()});
    auto client = joinedClient(relay.baseURL(), agent);

    io_.run(client->ping());
    const auto run = io_.run(client->runCommand("echo over-the-relay", "/bin/sh"));
    EXPECT_EQ(run.stdout, "over-the-relay\n");
    // There is no media port behind a relay: the agent refuses a ticket.
    try {
        io_.run(client->requestMediaTicket());
        ADD_FAILURE() << "a ticket over the relay";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::agent);
    }

    auto session = io_.run(client->openTerminal("/bin/sh", 80, 24));
    io_.run(session->sendText("echo typed-$((6 * 7))\n"));
    std::string output;
    while (output.find("typed-42") == std::string::npos) {
        const auto chunk = io_.run(session->output().next());
        ASSERT_TRUE(chunk) << output;
        output.append(chunk->begin(), chunk->end());
    }
    io_.run(session->close());

    // The screen over the relay's media link: the first key frame decodes to the bars.
    auto media = MediaClient::create(io_.executor(), 5s);
    auto frames = io_.run(media->connectViaRelay(
        relay.baseURL() + "/relay/" + fingerprintOf(agent) + "-media", "test-token"));
    // The relay joins the media link to the agent's.
    const std::string joined =
        "client " + fingerprintOf(agent).substr(0, 8) + "… (media) from 127.0.0.1 joined";
    EXPECT_NE(relay.process().readOutputUntil(joined).find(joined), std::string::npos);
    io_.run(client->startStream());
    const auto picture =
        harrowlin::testing::firstDecodedKeyFrame([&] { return io_.run(frames.next()); });
    ASSERT_TRUE(picture) << "the relayed stream ended before a key frame";
    harrowlin::testing::expectColourBars(*picture, 1280, 720);

    io_.run(client->stopStream());
    media->disconnect();
    client->disconnect();
    EXPECT_FALSE(harrowlin::testing::waitUntil([&] { return disconnects_ != 0; }, 100ms));
    // The relay saw both links leave going away.
    const std::string log = relay.process().readOutputUntil("closed 1001");
    EXPECT_NE(log.find("closed 1001"), std::string::npos) << log;
}

TEST_F(RelayProgramSDKTest, TheRelayGoingAwayEndsRequestsAndStreamsAndIsReportedOnce) {
    std::optional<RelayProcess> relay(std::in_place);
    AgentProcess agent(std::nullopt, {"--relay-base", relay->baseURL()});
    auto client = joinedClient(relay->baseURL(), agent);
    auto session = io_.run(client->openTerminal("/bin/sh", 80, 24));
    auto waiting = io_.start(client->runCommand("sleep 30", "/bin/sh"));
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

    relay->process().signal(SIGKILL);
    relay.reset();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    try {
        waiting.get();
        ADD_FAILURE() << "the command returned";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::disconnected);
    }
    while (io_.run(session->output().next())) {
    }
    EXPECT_TRUE(harrowlin::testing::waitUntil([&] { return disconnects_ == 1; }));
    EXPECT_FALSE(harrowlin::testing::waitUntil([&] { return disconnects_ != 1; }, 100ms));
}

TEST_F(RelayProgramSDKTest, AWssRelayIsJoinedOnlyWithItsCertificateTrusted) {
    harrowlin::testing::TemporaryDirectory directory;
    const harrowlin::testing::TestCertificates certificates(directory.path());
    RelayProcess relay({"--cert", certificates.certificateFile, "--key", certificates.keyFile});
    const std::string base = "wss://localhost:" + std::to_string(relay.port());
    AgentProcess agent(std::nullopt, {"--relay-base", base},
                       {{"SSL_CERT_FILE", certificates.caFile}});
    const std::string url = base + "/relay/" + fingerprintOf(agent);
    // Neither the system's store nor SSL_CERT_FILE knows the test authority.
    harrowlin::testing::ScopedEnvironmentVariable untrusted("SSL_CERT_FILE",
                                                            directory / "none.pem");
    auto client = AgentControlClient::create(io_.executor());
    try {
        io_.run(client->connectViaRelay(url, "test-token"));
        ADD_FAILURE() << "joined an untrusted relay";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::connectionFailed);
        EXPECT_EQ(error.httpStatus(), 0);
    }
    // Trusted for this client alone, by a CA file or by a TLS context of the application's.
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    tls->load_verify_file(certificates.caFile);
    RelayOptions byFile, byContext;
    byFile.caFile = certificates.caFile;
    byContext.tlsContext = tls;
    for (const RelayOptions& options : {byFile, byContext}) {
        io_.run(client->connectViaRelay(url, "test-token", options));
        io_.run(client->authenticate(agent.pairingCode(), "sdk-relay-test"));
        io_.run(client->ping());
        client->disconnect();
    }
    // A CA file that does not load fails the connect; a FIFO in its place fails it too, instead
    // of waiting for a writer.
    auto other = AgentControlClient::create(io_.executor());
    RelayOptions missing;
    missing.caFile = directory / "none.pem";
    EXPECT_THROW(io_.run(other->connectViaRelay(url, "test-token", missing)), SDKError);
    ASSERT_EQ(::mkfifo((directory / "fifo.pem").c_str(), 0600), 0);
    RelayOptions fifo;
    fifo.caFile = directory / "fifo.pem";
    EXPECT_THROW(io_.run(other->connectViaRelay(url, "test-token", fifo)), SDKError);

    // A trusted certificate issued to another name than the URL's host says so.
    RelayProcess unnamed({"--cert", certificates.certificateFile, "--key", certificates.keyFile,
                          "--listen", "127.0.0.2:0"});
    RelayOptions trusted;
    trusted.caFile = certificates.caFile;
    try {
        io_.run(other->connectViaRelay(
            "wss://127.0.0.2:" + std::to_string(unnamed.port()) + "/relay/" + fingerprintOf(agent),
            "test-token", trusted));
        ADD_FAILURE() << "joined a relay whose certificate names another host";
    } catch (const SDKError& error) {
        EXPECT_NE(std::string(error.what()).find("certificate does not name 127.0.0.2"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(RelayProgramSDKTest, ARefusedLinkFailsItsConnectWithTheRelaysStatus) {
    harrowlin::testing::TemporaryDirectory directory;
    std::ofstream(directory / "token.key") << "a key of twenty-four b\n";
    RelayProcess guarded({"--token-key", directory / "token.key"});
    RelayProcess open;
    const std::string room = "/relay/" + std::string(64, 'a');

    const struct {
        const char* what;
        std::string url;
        std::string token;
        int status;
    } cases[] = {
        {"bad token", guarded.baseURL() + room, "not-a-token", 403},
        {"no token", guarded.baseURL() + room, "", 401},
        {"unknown path", open.baseURL() + "/relay/0123", "not-a-token", 404},
    };
    for (const auto& c : cases) {
        auto client = AgentControlClient::create(io_.executor());
        try {
            io_.run(client->connectViaRelay(c.url, c.token));
            ADD_FAILURE() << c.what << ": connected";
        } catch (const SDKError& error) {
            EXPECT_EQ(error.kind(), SDKError::Case::connectionFailed) << c.what;
            EXPECT_EQ(error.httpStatus(), c.status) << c.what << ": " << error.what();
        }
    }
    // The media link's refusal shows the same way.
    auto media = MediaClient::create(io_.executor(), 5s);
    try {
        io_.run(media->connectViaRelay(guarded.baseURL() + room + "-media", "not-a-token"));
        ADD_FAILURE() << "media connected";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.httpStatus(), 403) << error.what();
        EXPECT_NE(std::string(error.what()).find("invalid or expired relay token"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(RelayProgramSDKTest, RelayConnectsAwaitedInAnApplicationsCoroutineEndCleanly) {
    harrowlin::testing::TemporaryDirectory directory;
    std::ofstream(directory / "token.key") << "a key of twenty-four b\n";
    RelayProcess guarded({"--token-key", directory / "token.key"});
    const harrowlin::testing::HeldPortPair absent;
    const std::string room = "/relay/" + std::string(64, 'a');

    EXPECT_EQ(io_.run(connectEveryWay(guarded.baseURL() + room)), std::vector<int>(6, 403));
    EXPECT_EQ(io_.run(connectEveryWay("ws://127.0.0.1:" + std::to_string(absent.port()) + room)),
              std::vector<int>(6, 0));
}

}  // namespace
}  // namespace harrowlin::sdk
