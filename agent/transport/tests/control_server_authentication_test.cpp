/*
 * Tests the control server's challenge-response authentication through the fixture's
 * RawControlClient. They cover which requests are refused before authentication, how auth.begin
 * nonces and auth.complete macs are checked, and what the log says about a peer. They also cover a
 * server without an authenticator and the issuing of media tickets from a store. Each test starts
 * its own server and speaks the framed protocol directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "console_capture.h"
#include "control_server_fixture.h"
#include "harrowlin/session/media_ticket_store.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

// All steps share one connection and run in order, so each one's expected reply depends on the
// state the steps before it left.
TEST_F(ControlServerTest, AuthenticationSequence) {
    const auto port = startServer();
    RawControlClient client(port);
    Bytes firstNonce;
    Bytes secondNonce;
    const auto wrong = protocol::PairingSecret::generate();

    struct Step {
        const char* what;
        std::function<Payload()> request;
        MessageType replyType;
        // Compared only for error replies; the other steps leave it default.
        ProtocolError error;  // when replyType is "error"
    };
    // A second begin makes the first nonce stale. Failed completes do not spoil the current nonce,
    // and once authenticated, the same mac keeps succeeding and a later failure does not undo the
    // authentication.
    const std::vector<Step> steps = {
        {"ping before authentication",
         [] { return Payload::ping({}); },
         MessageType::error,
         {"unauthorized", "authentication required"}},
        {"file request before authentication",
         [] { return Payload::fileList({"/"}); },
         MessageType::error,
         {"unauthorized", "authentication required"}},
        {"complete before any begin",
         [] { return Payload::authComplete({Bytes(32, 1)}); },
         MessageType::error,
         {"unauthorized", "no challenge issued"}},
        {"first begin",
         [] { return Payload::authBegin({"phone"}); },
         MessageType::authChallenge,
         {}},
        {"second begin replaces the nonce",
         [] { return Payload::authBegin({"phone"}); },
         MessageType::authChallenge,
         {}},
        {"mac over the first nonce",
         [&] { return Payload::authComplete({macOver(secret_, firstNonce)}); },
         MessageType::error,
         {"unauthorized", "invalid credentials"}},
        {"mac with the wrong secret",
         [&] { return Payload::authComplete({macOver(wrong, secondNonce)}); },
         MessageType::error,
         {"unauthorized", "invalid credentials"}},
        {"still unauthenticated",
         [] { return Payload::ping({}); },
         MessageType::error,
         {"unauthorized", "authentication required"}},
        {"right mac over the same nonce after a failure",
         [&] { return Payload::authComplete({macOver(secret_, secondNonce)}); },
         MessageType::ack,
         {}},
        {"ping once authenticated", [] { return Payload::ping({}); }, MessageType::ack, {}},
        {"the nonce stays: the same mac again",
         [&] { return Payload::authComplete({macOver(secret_, secondNonce)}); },
         MessageType::ack,
         {}},
        {"a failed complete keeps the authentication",
         [&] { return Payload::authComplete({Bytes(31, 0)}); },
         MessageType::error,
         {"unauthorized", "invalid credentials"}},
        {"ping after the failure", [] { return Payload::ping({}); }, MessageType::ack, {}},
        {"begin when authenticated",
         [] { return Payload::authBegin({""}); },
         MessageType::authChallenge,
         {}},
    };

    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto id = client.send(step.request());
        const auto reply = client.receive();
        // Each reply carries the request's id as its correlation id, and an id of its own.
        EXPECT_EQ(reply.correlationID, id);
        EXPECT_NE(reply.id, id);
        ASSERT_EQ(reply.payload.messageType(), step.replyType);
        if (step.replyType == MessageType::error) {
            EXPECT_EQ(errorOf(reply), step.error);
        }
        if (auto* challenge = reply.payload.getIf<protocol::AuthChallenge>()) {
            EXPECT_EQ(challenge->nonce.size(), 32u);
            (firstNonce.empty() ? firstNonce : secondNonce) = challenge->nonce;
            EXPECT_NE(firstNonce, secondNonce);
        }
    }
}

// A failed authentication leaves a line that names the peer's address, and never the mac.
TEST_F(ControlServerTest, FailedAuthenticationIsLoggedWithThePeersAddress) {
    const auto port = startServer();
    testing::ConsoleCapture console;
    RawControlClient client(port, std::nullopt, "127.0.0.7");
    client.request(Payload::authBegin({"phone"}));
    const Bytes mac(32, 0xAB);
    // The mac is 32 bytes, the right length, so the failure comes from the check against the nonce
    // and not from its size.
    EXPECT_EQ(errorOf(client.request(Payload::authComplete({mac}))),
              (ProtocolError{"unauthorized", "invalid credentials"}));
    const auto log = console.take();
    EXPECT_THAT(log,
                ::testing::HasSubstr("[INFO] transport: authentication failed from 127.0.0.7:"));
    // The mac's bytes may appear in the log neither as hex nor encoded.
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("abababab")));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("q6urq6ur")));  // nor in base64
}

// A client that proves itself, and the end of its connection, are logged with its address; a
// connection that never authenticated ends without an info line.
TEST_F(ControlServerTest, AuthenticationAndTheConnectionsEndAreLoggedWithThePeersAddress) {
    const auto port = startServer();
    testing::ConsoleCapture console;
    {
        RawControlClient stranger(port, std::nullopt, "127.0.0.8");
        stranger.request(Payload::ping({}));
    }
    {
        RawControlClient client(port, std::nullopt, "127.0.0.7");
        EXPECT_EQ(client.authenticate(secret_).payload.messageType(), MessageType::ack);
    }
    // Both connections must be gone before the capture is taken, or their closing lines could
    // still be missing.
    ASSERT_TRUE(testing::waitUntil([&] { return server_->connectionCount() == 0; }));
    const auto log = console.take();
    EXPECT_THAT(log,
                ::testing::HasSubstr("[INFO] transport: client authenticated from 127.0.0.7:"));
    EXPECT_THAT(log,
                ::testing::ContainsRegex(
                    "\\[INFO\\] transport: control connection from 127\\.0\\.0\\.7:[0-9]+ ended"));
    // The stranger only pinged and was refused, so neither its request nor its end leaves a line
    // with its address.
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("127.0.0.8")));
}

TEST_F(ControlServerTest, WithoutAuthenticatorEveryConnectionIsAuthenticated) {
    // Without an authenticator, every request is served at once. auth.begin still returns a nonce,
    // but no challenge is recorded, so a mac over it is refused with "no challenge issued".
    const auto port = startServer({}, /*authenticate=*/false);
    RawControlClient client(port);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
    const auto challenge = client.request(Payload::authBegin({"x"}));
    const auto& nonce = challenge.payload.get<protocol::AuthChallenge>().nonce;
    EXPECT_EQ(errorOf(client.request(Payload::authComplete({macOver(secret_, nonce)}))),
              (ProtocolError{"unauthorized", "no challenge issued"}));
}

TEST_F(ControlServerTest, MediaTicketsComeFromTheStore) {
    auto tickets = std::make_shared<MediaTicketStore>(std::chrono::seconds(30));
    const auto port = startServer({}, true, tickets);
    RawControlClient client(port);
    EXPECT_EQ(errorOf(client.request(Payload::mediaTicket({}))),
              (ProtocolError{"unauthorized", "authentication required"}));
    ASSERT_EQ(client.authenticate(secret_).payload.messageType(), MessageType::ack);
    const auto reply = client.request(Payload::mediaTicket({}));
    const auto& token = reply.payload.get<protocol::MediaTicketResult>().token;
    // The token is expected to be 64 characters drawn from the lowercase hex digits.
    EXPECT_TRUE(matchesShape(token, std::string(64, 'x'), "0123456789abcdef")) << token;
    // Consuming succeeds in the store handed to the server, so the ticket was issued there and not
    // somewhere else.
    EXPECT_TRUE(tickets->consume(token));
}

}  // namespace
}  // namespace harrowlin::agent
