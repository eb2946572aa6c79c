// The harrowlin-agent program joined to a harrowlin-relay program on loopback, used by a raw
// WebSocket client through the relay as a phone would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/protocol/relay_token.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/first_key_frame.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/raw_websocket_client.h"
#include "harrowlin/testing/relay_process.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/test_certificates.h"
#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using harrowlin::testing::ChildProcess;
using harrowlin::testing::RawWebSocketClient;
using harrowlin::testing::RelayProcess;
using protocol::Envelope;
using protocol::MessageType;
using protocol::Payload;

// Reads a banner value, the same way as in the direct-connection tests.
std::string reportValue(const std::string& output, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("\n  " + label + " +([^\n]+)\n"))) return {};
    return match[1];
}

// A client's control link through the relay: one envelope per binary message.
class RelayControlClient {
  public:
    // Joins the room /relay/<fingerprint> with a token query. With TLS it connects by the name
    // localhost, otherwise by the loopback address.
    RelayControlClient(std::uint16_t relayPort, const std::string& fingerprint, bool tls = false,
                       const std::string& token = "test")
        : link_(tls ? "localhost" : "127.0.0.1", relayPort,
                "/relay/" + fingerprint + "?token=" + token, tls) {}

    // Each request is one binary WebSocket message holding one encoded envelope. The id is
    // returned so the reply can be matched.
    protocol::MessageID send(Payload payload) {
        auto envelope = Envelope::request(std::move(payload));
        const auto bytes = protocol::encodeEnvelope(envelope);
        link_.sendBinary({bytes.begin(), bytes.end()});
        return envelope.id;
    }

    // A link that ended throws with its error message instead of returning an empty envelope.
    Envelope receive(std::chrono::milliseconds timeout = 10s) {
        auto received = link_.receive(timeout);
        if (!received.message)
            throw std::runtime_error("the link ended: " + received.error.message());
        EXPECT_FALSE(received.text) << "the agent sends binary messages only";
        return protocol::decodeEnvelope(
            protocol::Bytes(received.message->begin(), received.message->end()));
    }

    // Reads until the envelope correlated with id arrives and keeps everything else in pushed_.
    // The remaining time is recomputed from a single deadline on each read.
    Envelope replyTo(const protocol::MessageID& id, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto envelope = receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (envelope.correlationID == id) return envelope;
            pushed_.push_back(std::move(envelope));
        }
    }

    Envelope request(Payload payload) { return replyTo(send(std::move(payload))); }

    // Authentication has two steps: authBegin returns a nonce, and authComplete sends the MAC of
    // that nonce keyed by the pairing secret.
    Envelope authenticate(const protocol::PairingSecret& secret) {
        auto challenge = request(Payload::authBegin({"relay-test"}));
        const auto& nonce = challenge.payload.get<protocol::AuthChallenge>().nonce;
        return request(Payload::authComplete({protocol::AuthCrypto::mac(secret.data, nonce)}));
    }

    std::vector<Envelope>& pushed() { return pushed_; }
    RawWebSocketClient& link() { return link_; }

  private:
    RawWebSocketClient link_;
    std::vector<Envelope> pushed_;
};

// A fixed placeholder for non-error replies keeps failure messages readable.
std::string errorCode(const Envelope& envelope) {
    const auto* error = envelope.payload.getIf<protocol::ProtocolError>();
    return error ? error->code : std::string("(not an error)");
}

// Whether the child writes text to standard error within the time.
bool waitForErrors(ChildProcess& process, const std::string& text,
                   std::chrono::milliseconds timeout = 10s) {
    return harrowlin::testing::waitUntil(
        [&] { return process.errors().find(text) != std::string::npos; }, timeout, 20ms);
}

class AgentRelayTest : public ::testing::Test {
  protected:
    // The agent, joined to the relay at base; returns once it serves.
    ChildProcess& startAgent(const std::string& base,
                             std::map<std::string, std::optional<std::string>> environment = {},
                             const std::vector<std::string>& extra = {}) {
        environment.emplace("HOME", home_.path());
        environment.emplace("DISPLAY", std::nullopt);
        std::vector<std::string> arguments{"--port", std::to_string(ports_.port()), "--relay-base",
                                           base};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Emplacing ends the life of an earlier agent object, so a reference returned by an
        // earlier call must not be used afterwards.
        agent_.emplace(HARROWLIN_AGENT_PATH, arguments, environment);
        const std::string output = agent_->readOutputUntil("Press Ctrl+C to stop.");
        secret_ = protocol::PairingSecret::fromCode(reportValue(output, "pairing code"));
        EXPECT_TRUE(secret_) << output;
        fingerprint_ = secret_ ? secret_->fingerprint() : std::string();
        const std::string joined = base.ends_with('/') ? base.substr(0, base.size() - 1) : base;
        EXPECT_EQ(reportValue(output, "relay"), joined + "/relay/" + fingerprint_) << output;
        return *agent_;
    }

    // A client joined and authenticated, once the agent's link is there (the relay holds a
    // client that comes first until it is).
    std::unique_ptr<RelayControlClient> authenticatedClient(std::uint16_t relayPort,
                                                            bool tls = false,
                                                            const std::string& token = "test") {
        // This needs a started agent: secret_ is dereferenced without a check.
        auto client = std::make_unique<RelayControlClient>(relayPort, fingerprint_, tls, token);
        EXPECT_EQ(client->authenticate(*secret_).payload.messageType(), MessageType::ack);
        return client;
    }

    harrowlin::testing::TemporaryDirectory home_;
    const harrowlin::testing::HeldPortPair ports_;
    std::optional<ChildProcess> agent_;
    std::optional<protocol::PairingSecret> secret_;
    std::string fingerprint_;
};

TEST_F(AgentRelayTest, AClientUsesTheAgentThroughTheRelay) {
    harrowlin::testing::XvfbServer xvfb(1280, 720);
    harrowlin::testing::X11TestWindow window(xvfb.displayName(), 0, 0, 1280, 720);
    window.drawColourBars();
    window.sync();
    RelayProcess relay;
    auto& agent = startAgent("ws://127.0.0.1:" + std::to_string(relay.port()),
                             {{"DISPLAY", xvfb.displayName()}});

    RelayControlClient client(relay.port(), fingerprint_);
    // Before authentication only the challenge is answered.
    EXPECT_EQ(errorCode(client.request(Payload::ping({}))), "unauthorized");
    ASSERT_EQ(client.authenticate(*secret_).payload.messageType(), MessageType::ack);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);

    // A text message is ignored; a TCP frame's length prefix makes the message undecodable.
    client.link().sendText(R"({"not":"read"})");
    auto framed = protocol::encodeEnvelope(Envelope::request(Payload::ping({})));
    const auto length = static_cast<std::uint32_t>(framed.size());
    // A big-endian four-byte length prefix is placed before the encoded envelope.
    framed.insert(framed.begin(),
                  {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    client.link().sendBinary({framed.begin(), framed.end()});
    const auto undecodable = client.receive();
    // The reply to an undecodable message carries no correlation id, since no id could be read.
    EXPECT_EQ(errorCode(undecodable), "bad_request");
    EXPECT_FALSE(undecodable.correlationID);

    const auto run = client.request(Payload::terminalRun({"echo over-the-relay", "/bin/sh"}));
    ASSERT_EQ(run.payload.messageType(), MessageType::terminalRunResult);
    EXPECT_EQ(run.payload.get<protocol::TerminalRunResult>().stdout, "over-the-relay\n");
    // There is no media port behind the relay.
    EXPECT_EQ(errorCode(client.request(Payload::mediaTicket({}))), "unavailable");

    // An interactive terminal: typed input runs and its output is pushed.
    const auto opened = client.request(Payload::terminalOpen({"/bin/sh", 80, 24}));
    ASSERT_EQ(opened.payload.messageType(), MessageType::terminalOpened);
    const std::string session = opened.payload.get<protocol::TerminalOpened>().sessionId;
    const std::string typed = "echo typed-$((6 * 7))\n";
    client.send(Payload::terminalInput({session, protocol::Bytes(typed.begin(), typed.end())}));
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Receives one pushed envelope at a time until the marker or the deadline. receive throws if
    // the link ends.
    while (output.find("typed-42") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        client.pushed().push_back(client.receive());
        for (const auto& pushed : client.pushed()) {
            if (const auto* out = pushed.payload.getIf<protocol::TerminalOutput>();
                out && out->sessionId == session) {
                output.append(out->data.begin(), out->data.end());
            }
        }
        client.pushed().clear();
    }
    EXPECT_NE(output.find("typed-42"), std::string::npos) << output;

    // The screen through the relay's media link: the first key frame decodes to the bars.
    RawWebSocketClient media("127.0.0.1", relay.port(),
                             "/relay/" + fingerprint_ + "-media?token=test");
    protocol::CaptureFrameRequest capture;
    capture.mode = protocol::CaptureMode::startStream;
    EXPECT_NE(client.request(Payload::screenCaptureFrame(capture)).payload.messageType(),
              MessageType::error);
    const auto picture =
        harrowlin::testing::firstDecodedKeyFrame([&]() -> std::optional<protocol::MediaFrame> {
            const auto received = media.receive(10s);
            if (!received.message) return std::nullopt;
            // A fresh decoder per message checks that each message holds exactly one complete
            // record.
            protocol::MediaFrameDecoder records;
            auto frames =
                records.push({reinterpret_cast<const std::uint8_t*>(received.message->data()),
                              received.message->size()});
            EXPECT_EQ(frames.size(), 1u) << "one record per message";
            if (frames.size() != 1) return std::nullopt;
            return std::move(frames[0]);
        });
    ASSERT_TRUE(picture) << "the media link ended before a key frame";
    harrowlin::testing::expectColourBars(*picture, 1280, 720);

    // One client at a time: the next one takes the room from the first, taking its terminal
    // with it, and starts unauthenticated.
    RelayControlClient next(relay.port(), fingerprint_);
    EXPECT_EQ(client.link().receiveEnd().closeReason.reason, "another client took the room");
    EXPECT_EQ(errorCode(next.request(Payload::ping({}))), "unauthorized");
    ASSERT_EQ(next.authenticate(*secret_).payload.messageType(), MessageType::ack);
    EXPECT_EQ(next.request(Payload::ping({})).payload.messageType(), MessageType::ack);

    // Stopping the agent closes its links with "going away".
    agent.signal(SIGTERM);
    const auto status = agent.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string relayLog =
        relay.process().readOutputUntil("(media) from 127.0.0.1 left: closed 1001");
    EXPECT_NE(relayLog.find("(control) from 127.0.0.1 left: closed 1001"), std::string::npos)
        << relayLog;
    EXPECT_EQ(agent.errors().find("relay"), std::string::npos) << agent.errors();
}

TEST_F(AgentRelayTest, TheAgentComesBackAfterTheRelayRestarts) {
    // The held port lets the relay restart on the same port. The optional lets the first relay be
    // destroyed before the second is made.
    const harrowlin::testing::HeldPortPair relayPorts;
    std::optional<RelayProcess> relay(std::in_place, std::vector<std::string>{}, relayPorts.port());
    auto& agent = startAgent("ws://127.0.0.1:" + std::to_string(relayPorts.port()));
    authenticatedClient(relay->port());

    // SIGKILL gives the relay no chance to close the agent's link.
    relay->process().signal(SIGKILL);
    relay.reset();
    // Down long enough for a few failed attempts: one error line says so.
    std::this_thread::sleep_for(2500ms);
    relay.emplace(std::vector<std::string>{}, relayPorts.port());
    const auto start = std::chrono::steady_clock::now();
    // The new client must be served within 10 s of the restart, so the agent's retry delay stays
    // short.
    auto client = authenticatedClient(relay->port());
    EXPECT_EQ(client->request(Payload::ping({})).payload.messageType(), MessageType::ack);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
        << "the back-off was 4 s at most by then";

    // The relay may die while the agent is re-opening the link its first client's leave closed:
    // then the first failure is a join that could not be made rather than a link lost.
    ASSERT_TRUE(waitForErrors(agent, "relay connector ")) << agent.errors();
    const std::string errors = agent.errors();
    std::size_t lines = 0;
    for (auto at = errors.find("relay connector"); at != std::string::npos;
         at = errors.find("relay connector", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << errors;
}

TEST_F(AgentRelayTest, ABaseWithATrailingSlashJoinsAndARefusedJoinSaysItsStatus) {
    RelayProcess relay;
    const std::string base = "ws://127.0.0.1:" + std::to_string(relay.port());

    // A path the relay does not serve: the reason names the HTTP status.
    auto& misdirected = startAgent(base + "/elsewhere");
    EXPECT_TRUE(waitForErrors(misdirected, "declined by the remote peer (HTTP 404)"))
        << misdirected.errors();
    misdirected.signal(SIGTERM);
    ASSERT_TRUE(misdirected.waitForExit());

    // A trailing slash on the base still joins.
    startAgent(base + "/");
    auto client = authenticatedClient(relay.port());
    EXPECT_EQ(client->request(Payload::ping({})).payload.messageType(), MessageType::ack);
}

TEST_F(AgentRelayTest, JoinsAWssRelayOnlyWhenItsCertificateIsTrusted) {
    harrowlin::testing::TemporaryDirectory directory;
    const harrowlin::testing::TestCertificates certificates(directory.path());
    RelayProcess relay({"--cert", certificates.certificateFile, "--key", certificates.keyFile});
    const std::string base = "wss://localhost:" + std::to_string(relay.port());

    // Neither the system's store nor SSL_CERT_FILE knows the test authority: the agent says why
    // it cannot join, once, and keeps trying.
    auto& untrusting = startAgent(base, {{"SSL_CERT_FILE", directory / "none.pem"}});
    EXPECT_TRUE(waitForErrors(untrusting, "certificate verify failed")) << untrusting.errors();
    EXPECT_NE(untrusting.errors().find("--relay-ca FILE"), std::string::npos)
        << untrusting.errors();
    // The relay says so too.
    relay.process().readOutputUntil("TLS handshake with 127.0.0.1 failed");
    EXPECT_NE(untrusting.errors().find("relay connector could not join " + base + "/relay/"),
              std::string::npos)
        << untrusting.errors();
    untrusting.signal(SIGTERM);
    ASSERT_TRUE(untrusting.waitForExit());

    // With the test authority as SSL_CERT_FILE the agent joins. The scoped variable lets the
    // test's own TLS client trust the relay too.
    startAgent(base, {{"SSL_CERT_FILE", certificates.caFile}});
    harrowlin::testing::ScopedEnvironmentVariable trust("SSL_CERT_FILE", certificates.caFile);
    auto client = authenticatedClient(relay.port(), true);
    EXPECT_EQ(client->request(Payload::ping({})).payload.messageType(), MessageType::ack);
}

// How many times the relay's log says the agent's control link joined so far.
std::size_t agentJoins(ChildProcess& relay) {
    // Waits 100 ms only to take in the relay's output so far; the time-out error is expected and
    // ignored.
    try {
        relay.readOutputUntil("\x01", 100ms);  // takes in what is there
    } catch (const std::runtime_error&) {
    }
    std::size_t joins = 0;
    std::istringstream lines(relay.output());
    // Counts relay log lines for agent control links that joined from loopback.
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" relay: agent ") != std::string::npos &&
            line.ends_with("(control) from 127.0.0.1 joined"))
            ++joins;
    }
    return joins;
}

TEST_F(AgentRelayTest, WithATokenFileOnlyThisAgentHoldsItsRoom) {
    harrowlin::testing::TemporaryDirectory directory;
    const std::string key = "the relay operator's token key";
    // The relay checks tokens with this key, and the same key mints them below.
    std::ofstream(directory / "token.key") << key << "\n";
    RelayProcess relay({"--token-key", directory / "token.key"});
    const protocol::Bytes keyBytes(key.begin(), key.end());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The pairing is made first, so that the operator can mint the token for its fingerprint.
    const std::string base = "ws://127.0.0.1:" + std::to_string(relay.port());
    const std::string tokenFile = directory / "agent.token";
    // An unreadable token makes the relay refuse the agent with HTTP 401.
    std::ofstream(tokenFile) << "not a token\n";
    auto& agent = startAgent(base, {}, {"--relay-token-file", tokenFile});
    EXPECT_TRUE(waitForErrors(agent, "(HTTP 401)")) << agent.errors();

    // A new token is read at the next attempt, without a restart.
    std::ofstream(tokenFile) << protocol::mintAgentRelayToken(keyBytes, fingerprint_, now + 600)
                             << "\n";
    const auto clientToken = protocol::mintRelayToken(keyBytes, fingerprint_, now + 600);
    auto client = authenticatedClient(relay.port(), false, clientToken);
    EXPECT_EQ(client->request(Payload::ping({})).payload.messageType(), MessageType::ack);

    // Knowing the fingerprint is not enough to take the agent's place.
    for (const std::string& target : {"/relay/" + fingerprint_ + "?agent",
                                     "/relay/" + fingerprint_ + "?agent&token=" + clientToken}) {
        EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", relay.port(), target), 401u) << target;
    }
    EXPECT_EQ(client->request(Payload::ping({})).payload.messageType(), MessageType::ack);
}

TEST_F(AgentRelayTest, AnAgentWhoseRoomWasTakenWaitsItsFullBackOff) {
    RelayProcess relay;
    auto& agent = startAgent("ws://127.0.0.1:" + std::to_string(relay.port()));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the relay's log until the agent's first join, for at most 10 s.
    while (agentJoins(relay.process()) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not join";
    }

    // Another agent with the same pairing (or one that only claims it, on a relay without a
    // key) takes the room.
    RawWebSocketClient other("127.0.0.1", relay.port(), "/relay/" + fingerprint_ + "?agent");
    EXPECT_TRUE(waitForErrors(agent, "another agent took the room")) << agent.errors();
    std::this_thread::sleep_for(3s);
    // Three seconds later the relay must have logged exactly two agent joins, so the displaced
    // agent may not keep rejoining in that time.
    EXPECT_EQ(agentJoins(relay.process()), 2u) << relay.process().output();
}

TEST_F(AgentRelayTest, AStreamEndsOnceItsClientLeftAndNobodyViewsIt) {
    harrowlin::testing::XvfbServer xvfb(640, 480);
    RelayProcess relay;
    auto& agent = startAgent("ws://127.0.0.1:" + std::to_string(relay.port()),
                             {{"DISPLAY", xvfb.displayName()}});
    {
        auto client = authenticatedClient(relay.port());
        RawWebSocketClient media("127.0.0.1", relay.port(),
                                 "/relay/" + fingerprint_ + "-media?token=test");
        protocol::CaptureFrameRequest capture;
        capture.mode = protocol::CaptureMode::startStream;
        ASSERT_EQ(client->request(Payload::screenCaptureFrame(capture)).payload.messageType(),
                  MessageType::ack);
        // One received message shows the stream is flowing before the client leaves.
        ASSERT_TRUE(media.receive(10s).message) << "the stream sent nothing";
        // The phone goes away without stopping its stream.
    }
    // Timing starts once the client and its media link are gone.
    const auto left = std::chrono::steady_clock::now();
    const std::string output = agent.readOutputUntil("screen streamer stopped", 15s);
    EXPECT_NE(output.find("no connection that could watch it remains"), std::string::npos)
        << output;
    // The streamer stops only after the dispatcher's grace period, allowing 500 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - left, Dispatcher::kStreamGrace - 500ms);
}

TEST_F(AgentRelayTest, TrustsASelfSignedRelayWithRelayCA) {
    harrowlin::testing::TemporaryDirectory directory;
    const harrowlin::testing::TestCertificates certificates(directory.path());
    RelayProcess relay({"--cert", certificates.certificateFile, "--key", certificates.keyFile});
    const std::string base = "wss://localhost:" + std::to_string(relay.port());

    // --relay-ca alone makes the self-signed relay trusted while SSL_CERT_FILE points nowhere.
    startAgent(base, {{"SSL_CERT_FILE", directory / "none.pem"}},
               {"--relay-ca", certificates.caFile});
    harrowlin::testing::ScopedEnvironmentVariable trust("SSL_CERT_FILE", certificates.caFile);
    auto client = authenticatedClient(relay.port(), true);
    EXPECT_EQ(client->request(Payload::ping({})).payload.messageType(), MessageType::ack);
}

}  // namespace
}  // namespace harrowlin::agent
