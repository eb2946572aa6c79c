// The harrowlin-relay program on loopback, with raw WebSocket links standing in for the agent's
// and the clients'.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>

#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/protocol/relay_token.h"
#include "harrowlin/testing/process_status.h"
#include "harrowlin/testing/raw_websocket_client.h"
#include "harrowlin/testing/relay_process.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/test_certificates.h"
#include "harrowlin/testing/wait_until.h"
#include "raw_relay_link.h"

namespace harrowlin::relay {
namespace {

// Tokens as the account service issues them.
constexpr auto makeRelayToken = &protocol::mintRelayToken;

using namespace std::chrono_literals;
using harrowlin::testing::maskedFrameHeader;
using harrowlin::testing::RawWebSocketClient;
using harrowlin::testing::RelayProcess;
namespace ws = boost::beast::websocket;

const std::string kRoom = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kControl = "/relay/" + kRoom;
const std::string kMedia = kControl + "-media";
// The agent's own links say that they are the agent's.
const std::string kAgentControl = kControl + "?agent";
const std::string kAgentMedia = kMedia + "?agent";

// Returns the next whole message or throws with the link's error text, so a test that expected
// data stops with the reason instead of comparing against an empty result.
std::string nextMessage(RawWebSocketClient& link) {
    auto received = link.receive();
    if (!received.message) throw std::runtime_error("the link ended: " + received.error.message());
    return *received.message;
}

// Reads until the link ends and checks that it ended by a proper close handshake (beast reports
// closed) with code going away, not by a reset or timeout.
void expectClosedGoingAway(RawWebSocketClient& link) {
    const auto end = link.receiveEnd();
    EXPECT_EQ(end.error, ws::error::closed) << end.error.message();
    EXPECT_EQ(end.closeReason.code, ws::close_code::going_away);
}

// Waits until the relay has said count times that a link of this kind joined the room.
void expectJoined(RelayProcess& relay, const std::string& who, std::size_t count = 1) {
    // The relay's output only grows, so every occurrence is counted; searching again from at + 1
    // counts each line once. Two viewers that both joined need count 2.
    const std::string line = who + " joined";
    const auto joined = [&] {
        const std::string output = relay.process().output();
        std::size_t found = 0;
        for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
            ++found;
        return found >= count;
    };
    // On timeout the failure carries the relay's whole output; an ASSERT here returns only from
    // this helper, not from the calling test.
    ASSERT_TRUE(harrowlin::testing::waitUntil(joined)) << relay.process().output();
}

// The payload is size bytes all equal to the id cut to eight bits, and byteCount matches it; the
// tests read a record's id back from the last byte of the encoded message, e.g. record(3, false)
// ends in byte 3.
std::string record(std::uint64_t id, bool keyframe, std::size_t size = 100) {
    protocol::MediaFrame frame;
    frame.meta.frameID = id;
    frame.meta.isKeyframe = keyframe;
    frame.payload.assign(size, static_cast<std::uint8_t>(id));
    frame.meta.byteCount = static_cast<std::int64_t>(size);
    const auto bytes = protocol::MediaFrameCodec::encode(frame);
    return {bytes.begin(), bytes.end()};
}

// Control links are relayed one to one between the agent and a single client.
TEST(RelayProgramTest, PassesControlMessagesBetweenAnAgentAndOneClient) {
    RelayProcess relay;
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl);
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl + "?token=t");

    // Unchanged and in order both ways; text is dropped.
    client.sendBinary("first");
    // Sent between two binary messages; the agent seeing only the two binaries, in order, shows
    // that the text is dropped without disturbing the order.
    client.sendText("not for the agent");
    // The explicit length keeps the leading NUL bytes, which a constructor from a plain char
    // pointer would stop at.
    client.sendBinary(std::string("\0\1\2second", 9));
    EXPECT_EQ(nextMessage(agent), "first");
    EXPECT_EQ(nextMessage(agent), std::string("\0\1\2second", 9));
    agent.sendText("not for the client");
    agent.sendBinary("reply");
    const auto reply = client.receive();
    EXPECT_EQ(reply.message, "reply");
    // The agent's binary reply reaches the client as binary, not text.
    EXPECT_FALSE(reply.text);

    // The client leaves: the agent's link ends with "going away", so its next link starts fresh.
    client.close();
    expectClosedGoingAway(agent);

    // The agent reconnects after its link was ended, and a new client pairs with this fresh link.
    RawWebSocketClient agentAgain("127.0.0.1", relay.port(), kAgentControl);
    RawWebSocketClient nextClient("127.0.0.1", relay.port(), kControl + "?token=t");
    nextClient.sendBinary("hello again");
    EXPECT_EQ(nextMessage(agentAgain), "hello again");
    // Waits for the first agent link's leave line, so the join and leave lines checked below must
    // already be in the output read so far.
    const std::string output = relay.process().readOutputUntil(
        "agent 01234567… (control) from 127.0.0.1 left: closed by the relay");
    EXPECT_NE(output.find("client 01234567… (control) from 127.0.0.1 joined"), std::string::npos)
        << output;
    EXPECT_NE(output.find("agent 01234567… (control) from 127.0.0.1 left"), std::string::npos)
        << output;
    // The token in the query string never reaches the log.
    EXPECT_EQ(output.find("token=t"), std::string::npos) << output;
}

// Without --token-key the relay admits clients with no token at all; only the ?agent marker
// decides the side.
TEST(RelayProgramTest, ALinkWithoutTheAgentMarkerIsAClientWithOrWithoutAToken) {
    RelayProcess relay;
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl);
    // No token: still a client, paired with the agent rather than taking its place.
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl);
    client.sendBinary("from a client without a token");
    EXPECT_EQ(nextMessage(agent), "from a client without a token");
    agent.sendBinary("reply");
    EXPECT_EQ(nextMessage(client), "reply");
}

TEST(RelayProgramTest, ANewerClientTakesTheRoomAndStartsOnAFreshAgentLink) {
    RelayProcess relay;
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl);
    RawWebSocketClient vanished("127.0.0.1", relay.port(), kControl + "?token=t");
    vanished.sendBinary("before the network dropped");
    EXPECT_EQ(nextMessage(agent), "before the network dropped");

    // The same phone over another network: the old link is told why it ends, and the agent's
    // link is cycled so that the new client starts unauthenticated.
    RawWebSocketClient back("127.0.0.1", relay.port(), kControl + "?token=t");
    // The replaced client gets a close frame whose reason string says why, not a bare disconnect.
    const auto end = vanished.receiveEnd();
    EXPECT_EQ(end.closeReason.code, ws::close_code::going_away);
    EXPECT_EQ(end.closeReason.reason, "another client took the room");
    expectClosedGoingAway(agent);
    back.sendBinary("back again");
    // The new client's message was sent before this agent link existed; it is held and delivered
    // once the agent returns.
    RawWebSocketClient agentAgain("127.0.0.1", relay.port(), kAgentControl);
    EXPECT_EQ(nextMessage(agentAgain), "back again");
    relay.process().readOutputUntil(
        "client 01234567… (control) from 127.0.0.1 left: replaced by another client");
}

TEST(RelayProgramTest, AClientThatComesFirstWaitsForTheAgent) {
    RelayProcess relay;
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl + "?token=t");
    client.sendBinary("early");
    client.sendBinary("early too");
    // Makes sure the client has joined before the agent connects, so this test really covers the
    // client arriving first.
    expectJoined(relay, "client 01234567… (control) from 127.0.0.1");
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl);
    EXPECT_EQ(nextMessage(agent), "early");
    EXPECT_EQ(nextMessage(agent), "early too");
}

TEST(RelayProgramTest, ANewAgentLinkReplacesTheOldOneAndItsClient) {
    RelayProcess relay;
    RawWebSocketClient oldAgent("127.0.0.1", relay.port(), kAgentControl);
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl + "?token=t");
    client.sendBinary("to the old agent");
    EXPECT_EQ(nextMessage(oldAgent), "to the old agent");

    RawWebSocketClient newAgent("127.0.0.1", relay.port(), kAgentControl);
    // The old agent link is closed with going away and a reason naming the new agent link.
    const auto replaced = oldAgent.receiveEnd();
    EXPECT_EQ(replaced.closeReason.code, ws::close_code::going_away);
    EXPECT_EQ(replaced.closeReason.reason, "another agent took the room");
    // The client paired with the old agent link is ended too; it must reconnect to pair with the
    // new one.
    expectClosedGoingAway(client);
    RawWebSocketClient newClient("127.0.0.1", relay.port(), kControl + "?token=t");
    newClient.sendBinary("to the new agent");
    EXPECT_EQ(nextMessage(newAgent), "to the new agent");
}

TEST(RelayProgramTest, EveryViewerGetsEveryRecordFromAKeyFrameOn) {
    RelayProcess relay;
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentMedia);
    RawWebSocketClient first("127.0.0.1", relay.port(), kMedia + "?token=t");
    RawWebSocketClient second("127.0.0.1", relay.port(), kMedia + "?token=t");
    // Both viewers must have joined before any record is sent, or a late one would start from a
    // later key frame.
    expectJoined(relay, "client 01234567… (media) from 127.0.0.1", 2);  // both before the stream

    // A viewer starts at a key frame: the delta frame before it is not sent.
    agent.sendBinary(record(0, false));
    agent.sendBinary(record(1, true));
    // Of ids 2 to 19 only 10 is a key frame; each viewer then expects ids 1 to 19 with 1 and 10 as
    // key frames.
    for (std::uint64_t id = 2; id < 20; ++id) agent.sendBinary(record(id, id % 10 == 0));
    for (auto* viewer : {&first, &second}) {
        for (std::uint64_t id = 1; id < 20; ++id)
            EXPECT_EQ(nextMessage(*viewer), record(id, id == 1 || id % 10 == 0));
    }

    // The agent's media link ends: so do the viewers'.
    agent.close();
    expectClosedGoingAway(first);
    expectClosedGoingAway(second);
}

TEST(RelayProgramTest, AViewerThatDoesNotReadSkipsToTheNextKeyFrame) {
    RelayProcess relay;
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentMedia);
    RawWebSocketClient slow("127.0.0.1", relay.port(), kMedia + "?token=t");
    RawWebSocketClient reader("127.0.0.1", relay.port(), kMedia + "?token=t");
    expectJoined(relay, "client 01234567… (media) from 127.0.0.1", 2);
    // Large records fill the slow viewer's socket and its queue; the other viewer keeps up.
    constexpr std::size_t kSize = 1024 * 1024;
    constexpr std::uint64_t kCount = 60;
    // The reader drains its link in parallel so that it keeps up while the slow viewer falls
    // behind; it must get all 60 ids in order.
    std::thread read([&] {
        for (std::uint64_t id = 0; id < kCount; ++id) {
            // The last byte is the id, which fits in eight bits since kCount is 60.
            EXPECT_EQ(static_cast<std::uint8_t>(nextMessage(reader).back()), id);
        }
    });
    for (std::uint64_t id = 0; id < kCount; ++id)
        agent.sendBinary(record(id, id == 0 || id == kCount - 1, kSize));
    read.join();
    // The slow viewer got the records that fitted, then nothing until the last key frame.
    std::vector<std::uint64_t> ids;
    // Reads the slow viewer's backlog until the final key frame, id 59, arrives.
    for (;;) {
        const auto message = nextMessage(slow);
        ids.push_back(static_cast<std::uint8_t>(message.back()));
        if (ids.back() == kCount - 1) break;
    }
    // Fewer than 60 ids means some records were skipped for the slow viewer.
    EXPECT_LT(ids.size(), kCount) << "nothing was skipped";
    EXPECT_EQ(ids.front(), 0u);
    // Every id but the last follows the one before: the viewer got an unbroken run from 0, then
    // jumped straight to the last key frame.
    for (std::size_t i = 1; i + 1 < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
}

TEST(RelayProgramTest, WithATokenKeyOnlyValidTokensForTheRoomAreAdmitted) {
    harrowlin::testing::TemporaryDirectory directory;
    const std::string key = "a key of twenty-four b";
    // Writes the key file the relay reads; this key is long enough that the relay starts without a
    // warning.
    std::ofstream(directory / "token.key") << key << "\n";
    RelayProcess relay({"--token-key", directory / "token.key"});
    EXPECT_EQ(relay.process().errors().find("WARNING"), std::string::npos);
    const protocol::Bytes keyBytes(key.begin(), key.end());
    protocol::Bytes otherKey = keyBytes;
    // Flipping one bit of the first byte gives a different key, so tokens minted with it are
    // forged for this relay.
    otherKey[0] ^= 1;
    // Token expiry is in whole seconds since the epoch; now + 60 is still valid and now - 1 has
    // already expired.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string otherRoom(64, 'f');

    // An agent token differs from a client token minted with the same key and room; the cases
    // below check that neither opens the other side.
    const auto agentToken = protocol::mintAgentRelayToken(keyBytes, kRoom, now + 60);
    // A status of 0 means the handshake was accepted. On the client side a missing token gives 401
    // and a bad one 403, while on the agent side any missing or wrong token gives 401; a malformed
    // room or unknown path gives 404.
    const struct {
        const char* what;
        std::string target;
        unsigned status;
    } cases[] = {
        {"no token", kControl, 401},
        {"media, no token", kMedia, 401},
        {"empty token", kControl + "?token=", 403},
        {"forged", kControl + "?token=" + makeRelayToken(otherKey, kRoom, now + 60), 403},
        {"expired", kControl + "?token=" + makeRelayToken(keyBytes, kRoom, now - 1), 403},
        {"other room", kControl + "?token=" + makeRelayToken(keyBytes, otherRoom, now + 60), 403},
        {"media, other room", kMedia + "?token=" + makeRelayToken(keyBytes, otherRoom, now + 60),
         403},
        {"not a fingerprint", "/relay/0123?token=" + makeRelayToken(keyBytes, "0123", now + 60),
         404},
        {"elsewhere", "/other/" + kRoom, 404},
        {"good", kControl + "?token=" + makeRelayToken(keyBytes, kRoom, now + 60), 0},
        {"good media", kMedia + "?token=" + makeRelayToken(keyBytes, kRoom, now + 60), 0},
        // Each kind of token opens its own side only.
        {"agent token for a client", kControl + "?token=" + agentToken, 403},
        {"agent without a token", kAgentControl, 401},
        {"agent media without a token", kAgentMedia, 401},
        {"agent with a client token",
         kAgentControl + "&token=" + makeRelayToken(keyBytes, kRoom, now + 60), 401},
        {"agent token, other room",
         kAgentControl + "&token=" + protocol::mintAgentRelayToken(keyBytes, otherRoom, now + 60),
         401},
        {"agent token, expired",
         kAgentControl + "&token=" + protocol::mintAgentRelayToken(keyBytes, kRoom, now - 1), 401},
        {"good agent", kAgentControl + "&token=" + agentToken, 0},
        {"good agent media", kAgentMedia + "&token=" + agentToken, 0},
    };
    for (const auto& c : cases) {
        // refusal returns the HTTP status the relay answered the upgrade with, or 0 when the
        // upgrade succeeded.
        EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", relay.port(), c.target), c.status)
            << c.what;
    }
    // The agent refusal line is logged by later cases than "no token", so waiting for it also
    // covers the earlier client refusal line.
    const std::string output = relay.process().readOutputUntil("refused: no valid agent token");
    EXPECT_NE(output.find("client 01234567… (control) from 127.0.0.1 refused: no token"),
              std::string::npos)
        << output;
    // A valid client token never appears in the log.
    EXPECT_EQ(output.find(makeRelayToken(keyBytes, kRoom, now + 60)), std::string::npos);
}

TEST(RelayProgramTest, OnlyAnAgentWithTheOperatorsTokenHoldsTheRoom) {
    harrowlin::testing::TemporaryDirectory directory;
    std::ofstream(directory / "token.key") << "the operator's key of some length\n";
    // The operator mints the agent's token with the relay program, and a client's to try it
    // without an account service.
    auto mint = [&](const std::string& option) {
        // Runs the relay binary in minting mode for this room and key; it prints the token on its
        // first line and must exit with status 0.
        harrowlin::testing::ChildProcess minting(
            HARROWLIN_RELAY_PATH,
            {option, kRoom, "--lifetime", "2", "--token-key", directory / "token.key"});
        const std::string minted = minting.readOutputUntil("\n");
        const auto status = minting.waitForExit();
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        return minted.substr(0, minted.find('\n'));
    };
    const std::string agentToken = mint("--mint-agent-token");
    const std::string clientToken = mint("--mint-client-token");

    RelayProcess relay({"--token-key", directory / "token.key"});
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl + "&token=" + agentToken);
    // An impostor that knows the fingerprint, with no token or a client's, is refused and the
    // agent keeps its place.
    for (const auto& target : {kAgentControl, kControl, kAgentControl + "&token=" + clientToken}) {
        // With a key configured, a bare agent marker, a client link with no token, and an agent
        // marker carrying a client token are all refused with 401.
        EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", relay.port(), target), 401u) << target;
    }
    // The client token minted by the relay itself is accepted, and the real agent still holds the
    // room.
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl + "?token=" + clientToken);
    client.sendBinary("for the real agent");
    EXPECT_EQ(nextMessage(agent), "for the real agent");
}

TEST(RelayProgramTest, RefusesAShortTokenKeyAndWarnsWithoutOne) {
    harrowlin::testing::TemporaryDirectory directory;
    // Fifteen bytes before the newline, one short of the 16 the relay requires; it exits with
    // status 2 and says so on its error output.
    std::ofstream(directory / "short.key") << "fifteen bytes..\n";
    harrowlin::testing::ChildProcess refused(
        HARROWLIN_RELAY_PATH, {"--listen", "127.0.0.1:0", "--token-key", directory / "short.key"});
    const auto status = refused.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(refused.errors().find("shorter than 16 bytes"), std::string::npos)
        << refused.errors();

    // With no key option the relay still starts and listens but warns on its error output.
    RelayProcess open;
    open.process().readOutputUntil("listening");
    EXPECT_NE(open.process().errors().find("WARNING: no --token-key"), std::string::npos);
}

TEST(RelayProgramTest, ServesWssWithACertificateTheClientTrusts) {
    harrowlin::testing::TemporaryDirectory directory;
    const harrowlin::testing::TestCertificates certificates(directory.path());
    RelayProcess relay({"--cert", certificates.certificateFile, "--key", certificates.keyFile});
    // Given a certificate and key, the relay serves wss instead of ws.
    EXPECT_EQ(relay.baseURL().substr(0, 6), "wss://");

    {
        // Not trusted: the system store does not know the test authority.
        harrowlin::testing::ScopedEnvironmentVariable noTrust("SSL_CERT_FILE",
                                                              directory / "none.pem");
        EXPECT_ANY_THROW(
            RawWebSocketClient("127.0.0.1", relay.port(), kControl, true, "localhost"));
    }
    harrowlin::testing::ScopedEnvironmentVariable trust("SSL_CERT_FILE", certificates.caFile);
    // The certificate names localhost, not this name.
    EXPECT_ANY_THROW(
        RawWebSocketClient("127.0.0.1", relay.port(), kControl, true, "relay.example"));

    // The trailing arguments select TLS and the name the certificate is checked against.
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl, true, "localhost");
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl + "?token=t", true, "localhost");
    client.sendBinary("over TLS");
    EXPECT_EQ(nextMessage(agent), "over TLS");
}

TEST(RelayProgramTest, MessagesBeyondSixtyFourMebibytesPassWholeBothWays) {
    RelayProcess relay;
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl);
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl + "?token=t");
    // 80 MiB, more than 64 MiB, so a message size limit of that size would cut it.
    std::string large(80 * 1024 * 1024, '\0');
    // Bytes that vary along the message, so a chunk repeated or out of place changes the
    // comparison, which all-zero bytes would not.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
    // Sent from its own thread because the relay forwards while the message is still arriving, and
    // the agent must read at the same time for a send this large to finish.
    std::thread sending([&] { client.sendBinary(large, 30s); });
    const auto atAgent = agent.receive(30s);
    sending.join();
    ASSERT_TRUE(atAgent.message) << atAgent.error.message();
    EXPECT_TRUE(*atAgent.message == large) << atAgent.message->size() << " bytes came";

    // Changing the first byte makes the reply different from the forwarded message, so the
    // client's copy is known to be the agent's own.
    large[0] = 'r';
    std::thread replying([&] { agent.sendBinary(large, 30s); });
    const auto atClient = client.receive(30s);
    replying.join();
    ASSERT_TRUE(atClient.message) << atClient.error.message();
    EXPECT_TRUE(*atClient.message == large) << atClient.message->size() << " bytes came";
    // And the next small one after it, as its own message.
    client.sendBinary("small");
    // The small message after the large one arrives separately, not joined to the earlier data.
    EXPECT_EQ(nextMessage(agent), "small");
}

TEST(RelayProgramTest, KeepsRelayingWhenNobodyReadsItsOutput) {
    RelayProcess relay;
    // Each link joins and leaves: far more lines than a pipe holds, and the test reads none.
    for (int i = 0; i < 800; ++i) {
        RawWebSocketClient passing("127.0.0.1", relay.port(), kControl + "?token=t");
    }
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl);
    RawWebSocketClient client("127.0.0.1", relay.port(), kControl + "?token=t");
    client.sendBinary("still here");
    EXPECT_EQ(nextMessage(agent), "still here");
}

TEST(RelayProgramTest, StoppingClosesEveryLinkGoingAway) {
    RelayProcess relay;
    RawWebSocketClient agent("127.0.0.1", relay.port(), kAgentControl);
    RawWebSocketClient viewer("127.0.0.1", relay.port(), kMedia + "?token=t");
    expectJoined(relay, "client 01234567… (media) from 127.0.0.1");
    // SIGTERM must close every open link with going away and then exit with status 0.
    relay.process().signal(SIGTERM);
    expectClosedGoingAway(agent);
    expectClosedGoingAway(viewer);
    const auto status = relay.process().waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(RelayProgramTest, EveryRefusalIsLoggedWithTheAddressAndWhy) {
    RelayProcess relay;
    // A 9000-byte token makes the request header too large; the relay answers 431 rather than
    // resetting the connection.
    const std::string longToken(9000, 't');
    EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", relay.port(), "/elsewhere"), 404u);
    // A percent sign not followed by two hex digits makes the target malformed: 400.
    EXPECT_EQ(RawWebSocketClient::refusal("127.0.0.1", relay.port(), kControl + "%zz"), 400u);
    // A header too long for the relay is answered, not reset.
    EXPECT_EQ(
        RawWebSocketClient::refusal("127.0.0.1", relay.port(), kControl + "?token=" + longToken),
        431u);
    boost::asio::io_context io;
    // A plain TCP connection sends a GET without upgrade headers, which the relay answers with
    // 426.
    boost::asio::ip::tcp::socket plain(io);
    plain.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
    boost::asio::write(plain,
                       boost::asio::buffer("GET " + kControl + " HTTP/1.1\r\nHost: relay\r\n\r\n"));
    boost::asio::streambuf response;
    boost::asio::read_until(plain, response, "\r\n");
    // The first twelve characters of the status line hold the version and the status code.
    EXPECT_EQ(std::string(boost::asio::buffers_begin(response.data()),
                          boost::asio::buffers_begin(response.data()) + 12),
              "HTTP/1.1 426");
    boost::asio::write(plain, boost::asio::buffer(std::string("unexpected")));

    // Waits for the 426 line; the other refusals were made earlier and so are already in the
    // output.
    const std::string output =
        relay.process().readOutputUntil("127.0.0.1 refused (426): not a WebSocket upgrade");
    for (const auto* line : {"127.0.0.1 refused (404): unknown path",
                             "127.0.0.1 refused (400): malformed request target",
                             "127.0.0.1 refused (431): request header fields too large"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    // The long token is not echoed into the log.
    EXPECT_EQ(output.find("ttttttttttttttttt"), std::string::npos);
}

TEST(RelayProgramTest, GivesMemoryBackOnceWhatItHeldIsGone) {
    // Resident size is measured only where sanitizers do not swamp it.
    if (!harrowlin::testing::kResidentMemoryMeaningful)
        GTEST_SKIP() << "the sanitizers' own memory outweighs the relay's";
    RelayProcess relay;
    const auto resident = [&] { return harrowlin::testing::residentKiB(relay.process().pid()); };
    // Pairs whose agents never read, each sent more than the relay holds for one: what it held
    // is freed in pieces, which the allocator would keep.
    constexpr std::size_t kMessageBytes = 24 * 1024 * 1024;
    // A whole client frame built by hand, written in pieces by non-blocking sends below.
    const std::string message =
        maskedFrameHeader(0x82, kMessageBytes) + std::string(kMessageBytes, 'm');
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> links;
    std::vector<std::size_t> sent;
    const long before = resident();
    for (int pair = 0; pair < 4; ++pair) {
        // 63 'a' characters and the pair number make a 64-character room, different for each pair.
        const std::string room = "/relay/" + std::string(63, 'a') + std::to_string(pair);
        // Agent first, then client: links[2 * pair] is an agent that never reads and links[2 *
        // pair + 1] its client.
        for (const auto* query : {"?agent", "?token=t"}) {
            links.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
            testing::openRawLink(*links.back(), relay.port(), room + query);
        }
        sent.push_back(0);
    }
    // Pushes more of each message whenever a socket takes it, until the relay's resident size has
    // grown by over 20 MiB, since residentKiB counts KiB.
    const bool grown = harrowlin::testing::waitUntil(
        [&] {
            for (std::size_t pair = 0; pair < sent.size(); ++pair) {
                auto& client = *links[2 * pair + 1];
                // MSG_DONTWAIT keeps one full socket from blocking the others, and MSG_NOSIGNAL
                // turns a closed link into an error return instead of SIGPIPE.
                const auto n = ::send(client.native_handle(), message.data() + sent[pair],
                                      message.size() - sent[pair], MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent[pair] += static_cast<std::size_t>(n);
            }
            return resident() - before > 20 * 1024;
        },
        30s);
    ASSERT_TRUE(grown) << resident() - before << " KiB more";
    // A link that stays, holding memory that came after the rest.
    RawWebSocketClient staying("127.0.0.1", relay.port(), kAgentControl);
    expectJoined(relay, "agent 01234567… (control) from 127.0.0.1");
    const long peak = resident();

    // Closing every raw socket ends all four pairs; resident size must come back within 8 MiB of
    // the start within ten seconds.
    links.clear();
    EXPECT_TRUE(harrowlin::testing::waitUntil([&] { return resident() - before < 8 * 1024; }, 10s))
        << "resident " << before << " KiB before, " << peak << " KiB at most, " << resident()
        << " KiB after\n"
        << relay.process().output();
}

}  // namespace
}  // namespace harrowlin::relay
