#include "harrowlin/transport/control_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "console_capture.h"
#include "fake_event_poster.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/input/input_service.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/session/connection_context.h"
#include "harrowlin/session/media_ticket_store.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/raw_control_client.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/testing/wait_until.h"
#include "printing_shell.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::Envelope;
using protocol::MessageType;
using protocol::Payload;
using protocol::ProtocolError;
using testing::RawControlClient;

// A server on loopback over a dispatcher without services, its io_context run by two threads,
// and a HOME of the test's own.
class ControlServerTest : public ::testing::Test {
  protected:
    ~ControlServerTest() override {
        server_.reset();
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    std::uint16_t startServer(ControlServerLimits limits = {}, bool authenticate = true,
                              std::shared_ptr<MediaTicketStore> tickets = nullptr,
                              std::uint16_t port = 0) {
        dispatcher_ = std::make_shared<Dispatcher>(io_.get_executor(), services_, nullptr);
        std::optional<Authenticator> authenticator;
        if (authenticate) authenticator = Authenticator{secret_};
        server_ = std::make_unique<ControlServer>(io_.get_executor(), dispatcher_, authenticator,
                                                  std::move(tickets), limits);
        return blockingWait(server_->start(port, {"127.0.0.1"}));
    }

    testing::TemporaryHome home_;  // for the shells of terminal sessions
    protocol::PairingSecret secret_ = protocol::PairingSecret::generate();
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    Dispatcher::Services services_;  // none unless the test gives some
    std::shared_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<ControlServer> server_;
};

// Whether every character is one of `allowed` and the text has the shape of `pattern`, where
// 'x' stands for an allowed character and anything else for itself.
bool matchesShape(const std::string& text, const std::string& pattern, const std::string& allowed) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] == 'x' ? allowed.find(text[i]) == std::string::npos : text[i] != pattern[i])
            return false;
    }
    return true;
}

std::optional<ProtocolError> errorOf(const Envelope& envelope) {
    if (auto* error = envelope.payload.getIf<ProtocolError>()) return *error;
    return std::nullopt;
}

Bytes macOver(const protocol::PairingSecret& secret, const Bytes& nonce) {
    return protocol::AuthCrypto::mac(secret.data, nonce);
}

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
        ProtocolError error;  // when replyType is "error"
    };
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
    EXPECT_EQ(errorOf(client.request(Payload::authComplete({mac}))),
              (ProtocolError{"unauthorized", "invalid credentials"}));
    const auto log = console.take();
    EXPECT_THAT(log,
                ::testing::HasSubstr("[INFO] transport: authentication failed from 127.0.0.7:"));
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
    ASSERT_TRUE(testing::waitUntil([&] { return server_->connectionCount() == 0; }));
    const auto log = console.take();
    EXPECT_THAT(log,
                ::testing::HasSubstr("[INFO] transport: client authenticated from 127.0.0.7:"));
    EXPECT_THAT(log,
                ::testing::ContainsRegex(
                    "\\[INFO\\] transport: control connection from 127\\.0\\.0\\.7:[0-9]+ ended"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("127.0.0.8")));
}

TEST_F(ControlServerTest, WithoutAuthenticatorEveryConnectionIsAuthenticated) {
    const auto port = startServer({}, /*authenticate=*/false);
    RawControlClient client(port);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
    const auto challenge = client.request(Payload::authBegin({"x"}));
    const auto& nonce = challenge.payload.get<protocol::AuthChallenge>().nonce;
    EXPECT_EQ(errorOf(client.request(Payload::authComplete({macOver(secret_, nonce)}))),
              (ProtocolError{"unauthorized", "no challenge issued"}));
}

TEST_F(ControlServerTest, ErrorReplies) {
    const auto port = startServer();
    RawControlClient client(port);

    // Server-only events are refused whatever the authentication state.
    const std::vector<Payload> serverOnly = {
        Payload::terminalOpened({"S"}), Payload::terminalOutput({"S", Bytes{1}}),
        Payload::terminalExit({"S", 0}), Payload::mediaTicketResult({"t"})};
    for (const auto& payload : serverOnly) {
        EXPECT_EQ(errorOf(client.request(payload)),
                  (ProtocolError{"unexpected_message", "server-only event"}))
            << protocol::rawValue(payload.messageType());
    }
    for (const auto& payload :
         {Payload::terminalOpen({std::nullopt, 80, 24}), Payload::terminalInput({"S", Bytes{1}}),
          Payload::terminalResize({"S", 80, 24}), Payload::terminalClose({"S"}),
          Payload::mediaTicket({})}) {
        EXPECT_EQ(errorOf(client.request(payload)),
                  (ProtocolError{"unauthorized", "authentication required"}))
            << protocol::rawValue(payload.messageType());
    }

    ASSERT_EQ(client.authenticate(secret_).payload.messageType(), MessageType::ack);
    for (const auto& payload : serverOnly) {
        EXPECT_EQ(errorOf(client.request(payload)),
                  (ProtocolError{"unexpected_message", "server-only event"}));
    }
    EXPECT_EQ(errorOf(client.request(Payload::mediaTicket({}))),
              (ProtocolError{"unavailable", "media channel not available"}));
    EXPECT_EQ(errorOf(client.request(Payload::ack({}))),
              (ProtocolError{"unexpected_message", "agent received a response-type payload: ack"}));
    EXPECT_EQ(
        errorOf(client.request(Payload::error({"x", "y"}))),
        (ProtocolError{"unexpected_message", "agent received a response-type payload: error"}));
    const auto failedOpen =
        errorOf(client.request(Payload::terminalOpen({"/nonexistent/shell", 80, 24})));
    ASSERT_TRUE(failedOpen);
    EXPECT_EQ(failedOpen->code, "internal");
    EXPECT_FALSE(failedOpen->message.empty());
    // A request for a service the agent runs without.
    const auto noService = errorOf(client.request(Payload::fileList({"/"})));
    ASSERT_TRUE(noService);
    EXPECT_EQ(noService->code, "internal");
}

TEST_F(ControlServerTest, UndecodableFrameIsAnsweredAndTheNextOneServed) {
    const auto port = startServer();
    RawControlClient client(port);
    const std::string notJson = "this is not json";
    client.writeRaw(protocol::FrameCodec::encode(
        {reinterpret_cast<const std::uint8_t*>(notJson.data()), notJson.size()}));
    const auto reply = client.receive();
    EXPECT_FALSE(reply.correlationID);
    EXPECT_EQ(errorOf(reply), (ProtocolError{"bad_request", "decode failed"}));
    // An envelope of an unknown type, and one missing a required body field.
    for (const std::string bad :
         {R"({"version":1,"id":"A","payload":{"type":"Ping","data":{}}})",
          R"({"version":1,"id":"B","payload":{"type":"file.list","data":{}}})"}) {
        client.writeRaw(protocol::FrameCodec::encode(
            {reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}));
        EXPECT_EQ(errorOf(client.receive()), (ProtocolError{"bad_request", "decode failed"}));
    }
    EXPECT_EQ(client.authenticate(secret_).payload.messageType(), MessageType::ack);
}

TEST_F(ControlServerTest, TwoFramesInOneSegmentAreAnsweredInOrder) {
    const auto port = startServer();
    RawControlClient client(port);
    ASSERT_EQ(client.authenticate(secret_).payload.messageType(), MessageType::ack);
    const auto first = Envelope::request(Payload::ping({}));
    const auto second = Envelope::request(Payload::ack({}));
    Bytes segment = RawControlClient::frame(first);
    const Bytes more = RawControlClient::frame(second);
    segment.insert(segment.end(), more.begin(), more.end());
    client.writeRaw(segment);
    const auto reply1 = client.receive();
    const auto reply2 = client.receive();
    EXPECT_EQ(reply1.correlationID, first.id);
    EXPECT_EQ(reply1.payload.messageType(), MessageType::ack);
    EXPECT_EQ(reply2.correlationID, second.id);
    EXPECT_EQ(reply2.payload.messageType(), MessageType::error);
}

TEST_F(ControlServerTest, FrameSplitAcrossReadsIsProcessedWhenComplete) {
    const auto port = startServer({}, /*authenticate=*/false);
    RawControlClient client(port);
    const auto ping = Envelope::request(Payload::ping({}));
    const Bytes frame = RawControlClient::frame(ping);
    // Two bytes of the header, then the rest of the header and part of the body, then the end.
    const std::span<const std::uint8_t> bytes(frame);
    client.writeRaw(bytes.subspan(0, 2));
    std::this_thread::sleep_for(30ms);
    client.writeRaw(bytes.subspan(2, 10));
    EXPECT_THROW(client.receive(100ms), std::runtime_error);
    client.writeRaw(bytes.subspan(12));
    const auto reply = client.receive();
    EXPECT_EQ(reply.correlationID, ping.id);
    EXPECT_EQ(reply.payload.messageType(), MessageType::ack);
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
    EXPECT_TRUE(matchesShape(token, std::string(64, 'x'), "0123456789abcdef")) << token;
    EXPECT_TRUE(tickets->consume(token));
}

Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST_F(ControlServerTest, FrameLimitsBeforeAndAfterAuthentication) {
    const auto port = startServer();
    {
        // 64 KiB is still taken before authentication (and answered as undecodable).
        RawControlClient client(port);
        Bytes frame = header(64 * 1024);
        frame.resize(frame.size() + 64 * 1024, ' ');
        client.writeRaw(frame);
        EXPECT_EQ(errorOf(client.receive()), (ProtocolError{"bad_request", "decode failed"}));
        // One byte more, announced only, closes the connection.
        client.writeRaw(header(64 * 1024 + 1));
        EXPECT_TRUE(client.closedByAgent());
    }
    {
        // After authentication 1 MiB is fine, even when it follows auth.complete in one segment.
        RawControlClient client(port);
        const auto challenge = client.request(Payload::authBegin({"x"}));
        const auto complete = Envelope::request(Payload::authComplete(
            {macOver(secret_, challenge.payload.get<protocol::AuthChallenge>().nonce)}));
        Bytes segment = RawControlClient::frame(complete);
        const Bytes big = header(1024 * 1024);
        segment.insert(segment.end(), big.begin(), big.end());
        segment.resize(segment.size() + 1000, ' ');
        client.writeRaw(segment);
        EXPECT_EQ(client.receive().payload.messageType(), MessageType::ack);
        client.writeRaw(Bytes(1024 * 1024 - 1000, ' '));
        EXPECT_EQ(errorOf(client.receive()), (ProtocolError{"bad_request", "decode failed"}));
        EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
        // Above 256 MiB closes it.
        client.writeRaw(header(256 * 1024 * 1024 + 1));
        EXPECT_TRUE(client.closedByAgent());
    }
    {
        // A large announcement that arrives a byte at a time before authentication.
        RawControlClient client(port);
        for (std::uint8_t byte : header(100 * 1024)) {
            client.writeRaw(Bytes{byte});
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(client.closedByAgent());
    }
}

// A peer that sends requests but does not read the replies cannot make the agent hold them
// without bound: the queue limit or the write time-out closes the connection.
TEST_F(ControlServerTest, PeerThatStopsReadingIsClosed) {
    ControlServerLimits queueLimit;
    queueLimit.maxQueuedBytes = 256 * 1024;
    ControlServerLimits stallLimit;
    stallLimit.writeStallTimeout = 300ms;
    for (const auto& limits : {queueLimit, stallLimit}) {
        const auto port = startServer(limits, /*authenticate=*/false);
        RawControlClient client(port, /*receiveBuffer=*/4096);
        // Taken in first: the writing below goes on while the server counts the connection.
        ASSERT_TRUE(testing::waitUntil([&] { return server_->connectionCount() == 1; }));
        Bytes batch;
        for (int i = 0; i < 1000; ++i) {
            const auto frame = RawControlClient::frame(Envelope::request(Payload::ping({})));
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        try {
            for (int i = 0; i < 500 && server_->connectionCount() > 0; ++i) client.writeRaw(batch);
        } catch (const std::system_error&) {
            // The agent closed the connection while the client was still writing.
        }
        EXPECT_TRUE(testing::waitUntil([&] { return server_->connectionCount() == 0; }, 10s));
    }
}

TEST_F(ControlServerTest, UnauthenticatedConnectionsAreClosedInTime) {
    ControlServerLimits limits;
    limits.authenticationTimeout = 300ms;
    const auto port = startServer(limits);
    RawControlClient idle(port);
    RawControlClient talking(port);
    RawControlClient authenticated(port);
    ASSERT_EQ(authenticated.authenticate(secret_).payload.messageType(), MessageType::ack);
    EXPECT_EQ(errorOf(talking.request(Payload::ping({}))),
              (ProtocolError{"unauthorized", "authentication required"}));
    EXPECT_TRUE(idle.closedByAgent(3s));
    EXPECT_TRUE(talking.closedByAgent(3s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(authenticated.request(Payload::ping({})).payload.messageType(), MessageType::ack);
}

// Idle connections cannot lock clients out: one address holds a few of the places that wait for
// authentication, and when they are all taken the oldest waiting connection makes room.
TEST_F(ControlServerTest, OnlySoManyConnectionsWaitForAuthentication) {
    ControlServerLimits limits;
    limits.maxUnauthenticatedConnections = 3;
    limits.maxUnauthenticatedPerSource = 2;
    const auto port = startServer(limits);
    auto connect = [&](const char* source) {
        auto client = std::make_unique<RawControlClient>(port, std::nullopt, source);
        // Answered, so the server has taken it in.
        EXPECT_EQ(client->request(Payload::ping({})).payload.messageType(), MessageType::error);
        return client;
    };
    auto a1 = connect("127.0.0.2");
    auto a2 = connect("127.0.0.2");
    auto a3 = connect("127.0.0.2");
    EXPECT_TRUE(a1->closedByAgent()) << "the oldest of that address made room";
    auto b1 = connect("127.0.0.3");
    EXPECT_FALSE(a2->closedByAgent(200ms));
    auto c1 = connect("127.0.0.4");
    EXPECT_TRUE(a2->closedByAgent()) << "the oldest of all made room";

    // One authenticates: its place frees up, and nobody has to go for the next one.
    ASSERT_EQ(b1->authenticate(secret_).payload.messageType(), MessageType::ack);
    auto d1 = connect("127.0.0.5");
    EXPECT_EQ(a3->request(Payload::ping({})).payload.messageType(), MessageType::error);
    // One leaves: the same.
    d1.reset();
    ASSERT_TRUE(testing::waitUntil([&] { return server_->connectionCount() == 3; }));
    auto d2 = connect("127.0.0.5");
    EXPECT_EQ(a3->request(Payload::ping({})).payload.messageType(), MessageType::error);
    auto e1 = connect("127.0.0.6");
    EXPECT_TRUE(a3->closedByAgent());
    EXPECT_EQ(b1->request(Payload::ping({})).payload.messageType(), MessageType::ack)
        << "an authenticated connection is never closed to make room";
}

// Before authentication a peer that sends requests and reads no replies is not read either: the
// agent holds little for it, and serves every request once the peer reads.
TEST_F(ControlServerTest, UnauthenticatedPeerThatDoesNotReadIsNotRead) {
    const auto port = startServer();
    RawControlClient client(port, /*receiveBuffer=*/4096);
    const int sendBuffer = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const Bytes frame = RawControlClient::frame(Envelope::request(Payload::ping({})));
    Bytes batch;
    for (int i = 0; i < 100; ++i) batch.insert(batch.end(), frame.begin(), frame.end());

    // Writes until the agent stops taking bytes for half a second.
    std::size_t written = 0;
    for (;;) {
        pollfd p{client.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 500) == 0) break;
        const auto n = ::send(client.fd(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ASSERT_GT(n, 0) << "the agent closed the connection";
        written += static_cast<std::size_t>(n);
        ASSERT_LT(written, 16u * 1024 * 1024) << "the agent reads on without sending";
    }
    EXPECT_LT(written, 4u * 1024 * 1024);

    // The rest of the last frame goes out while the replies are read: every request is answered.
    const std::size_t rest = (frame.size() - written % frame.size()) % frame.size();
    std::thread finish([&] { client.writeRaw(std::span(frame).last(rest)); });
    const std::size_t requests = (written + rest) / frame.size();
    for (std::size_t i = 0; i < requests; ++i) {
        ASSERT_EQ(errorOf(client.receive(10s)),
                  (ProtocolError{"unauthorized", "authentication required"}))
            << "reply " << i << " of " << requests;
    }
    finish.join();
}

// The ports that must be found closed are held, so that no other test's server takes them.
TEST_F(ControlServerTest, StopClosesListenersButNotConnections) {
    const testing::HeldPortPair held;
    const auto port = startServer({}, false, nullptr, held.port());
    EXPECT_EQ(server_->boundPort(), port);
    RawControlClient client(port);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
    server_->stop();
    EXPECT_EQ(server_->boundPort(), 0);
    EXPECT_THROW(RawControlClient{port}, std::system_error);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
}

TEST_F(ControlServerTest, SecondStartClosesTheFirstListeners) {
    const testing::HeldPortPair held;
    const auto first = startServer({}, false, nullptr, held.port());
    const auto second = blockingWait(server_->start(0, {"127.0.0.1"}));
    EXPECT_NE(first, second);
    EXPECT_EQ(server_->boundPort(), second);
    EXPECT_THROW(RawControlClient{first}, std::system_error);
    RawControlClient client(second);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
    // The same port again, now that it is free.
    EXPECT_EQ(blockingWait(server_->start(second, {"127.0.0.1"})), second);
}

TEST_F(ControlServerTest, AllInterfacesWhenNoHostIsGiven) {
    startServer({}, false);
    ::testing::internal::CaptureStdout();
    const auto port = blockingWait(server_->start(0, {}));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, ::testing::HasSubstr("control server listening on port " +
                                          std::to_string(port) + " hosts=*"));
    EXPECT_EQ(server_->boundPort(), port);
    RawControlClient client(port);
    EXPECT_EQ(client.request(Payload::ping({})).payload.messageType(), MessageType::ack);
}

TEST_F(ControlServerTest, StartFailsOnABusyPort) {
    const auto port = startServer({}, false);
    ControlServer other(io_.get_executor(), dispatcher_, std::nullopt, nullptr);
    try {
        blockingWait(other.start(port, {"127.0.0.1"}));
        FAIL() << "the port is taken";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("127.0.0.1:" + std::to_string(port)));
    }
}

TEST_F(ControlServerTest, DroppingTheServerClosesItsConnections) {
    const auto port = startServer();
    RawControlClient authenticated(port);
    ASSERT_EQ(authenticated.authenticate(secret_).payload.messageType(), MessageType::ack);
    RawControlClient waiting(port);
    waiting.request(Payload::ping({}));
    server_.reset();
    EXPECT_TRUE(authenticated.closedByAgent());
    EXPECT_TRUE(waiting.closedByAgent());
}

// Reads pushed envelopes (those that arrived early first) until the session's output contains
// `text`; returns the output seen. Output of the connection's other sessions (a prompt printed
// late) is passed over; anything else but output fails.
std::string outputUntil(RawControlClient& client, const std::string& sessionId,
                        const std::string& text) {
    std::string output;
    auto take = [&](const Envelope& envelope) {
        EXPECT_FALSE(envelope.correlationID);
        const auto* chunk = envelope.payload.getIf<protocol::TerminalOutput>();
        if (!chunk) {
            ADD_FAILURE() << "unexpected " << envelope.payload.messageType();
            return;
        }
        if (chunk->sessionId == sessionId) output.append(chunk->data.begin(), chunk->data.end());
    };
    for (const auto& envelope : client.pushed()) take(envelope);
    client.pushed().clear();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        take(client.receive());
    }
    return output;
}

// The next envelope that is not terminal output.
Envelope nextBesidesOutput(RawControlClient& client) {
    for (;;) {
        auto envelope = client.receive(10s);
        if (envelope.payload.messageType() != MessageType::terminalOutput) return envelope;
    }
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string openTerminal(RawControlClient& client, std::optional<std::string> shell = "/bin/sh") {
    const auto reply = client.request(Payload::terminalOpen({std::move(shell), 80, 24}));
    const auto& opened = reply.payload.get<protocol::TerminalOpened>();
    EXPECT_TRUE(
        matchesShape(opened.sessionId, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", "0123456789ABCDEF"))
        << opened.sessionId;
    return opened.sessionId;
}

TEST_F(ControlServerTest, TerminalSessionThroughAPseudoTerminal) {
    const auto port = startServer();
    RawControlClient client(port);
    ASSERT_EQ(client.authenticate(secret_).payload.messageType(), MessageType::ack);
    const auto sessionId = openTerminal(client);

    // Input and resize have no reply; the terminal's size follows the resize.
    client.send(Payload::terminalInput({sessionId, text("stty size; echo mark-$((6*7))\n")}));
    EXPECT_THAT(outputUntil(client, sessionId, "mark-42"), ::testing::HasSubstr("24 80"));
    client.send(Payload::terminalResize({sessionId, 100, 30}));
    client.send(Payload::terminalInput({sessionId, text("stty size; echo mark-$((6*8))\n")}));
    EXPECT_THAT(outputUntil(client, sessionId, "mark-48"), ::testing::HasSubstr("30 100"));

    // The shell's own exit is pushed, without correlation.
    client.send(Payload::terminalInput({sessionId, text("exit 3\n")}));
    const auto exit = nextBesidesOutput(client);
    EXPECT_FALSE(exit.correlationID);
    EXPECT_EQ(exit.payload, Payload::terminalExit({sessionId, 3}));

    // Input for the ended session is ignored: the next envelope is the ping's answer.
    client.send(Payload::terminalInput({sessionId, text("echo nobody\n")}));
    client.send(Payload::terminalInput({"unknown", text("echo nobody\n")}));
    client.send(Payload::terminalResize({"unknown", 10, 10}));
    const auto ping = client.send(Payload::ping({}));
    EXPECT_EQ(client.receive().correlationID, ping);
    // Closing an unknown (or ended) session is acknowledged.
    EXPECT_EQ(client.request(Payload::terminalClose({sessionId})).payload, Payload::ack({}));
}

TEST_F(ControlServerTest, TerminalWithTheDefaultShell) {
    const auto port = startServer({}, false);
    RawControlClient client(port);
    const auto sessionId = openTerminal(client, std::nullopt);
    client.send(Payload::terminalInput({sessionId, text("echo mark-$((6*7))\n")}));
    outputUntil(client, sessionId, "mark-42");
    EXPECT_EQ(client.request(Payload::terminalClose({sessionId})).payload, Payload::ack({}));
}

// A shell that prints and ends at once: the client hears of the session before its output and
// its exit, every time.
TEST_F(ControlServerTest, TheOpenedReplyComesBeforeAnyOutputOrExit) {
    const auto port = startServer({}, false);
    RawControlClient client(port);
    for (int round = 0; round < 10; ++round) {
        const auto id = client.send(Payload::terminalOpen({"/bin/echo", 80, 24}));
        const auto first = client.receive();
        ASSERT_EQ(first.correlationID, id)
            << "round " << round << ": " << protocol::rawValue(first.payload.messageType());
        const std::string sessionId = first.payload.get<protocol::TerminalOpened>().sessionId;
        std::string output;
        for (;;) {
            const auto envelope = client.receive();
            if (const auto* chunk = envelope.payload.getIf<protocol::TerminalOutput>()) {
                EXPECT_EQ(chunk->sessionId, sessionId);
                output.append(chunk->data.begin(), chunk->data.end());
                continue;
            }
            EXPECT_EQ(envelope.payload, Payload::terminalExit({sessionId, 0}));
            break;
        }
        EXPECT_THAT(output, ::testing::HasSubstr("-i"));  // "echo -i" prints its argument
    }
}

// Opening a terminal (openpty, the shell's spawn) may block: it runs off the networking threads.
TEST_F(ControlServerTest, OpensTerminalsOffTheNetworkingThreads) {
    const int own = testing::ownNiceness();
    if (own >= 19) GTEST_SKIP() << "runs at the lowest priority already";
    const auto port = startServer({}, false);
    testing::setNiceness(io_, 2, own + 1);
    testing::TemporaryDirectory directory;
    RawControlClient client(port);
    const auto sessionId = openTerminal(client, testing::nicenessShell(directory));
    EXPECT_EQ(outputUntil(client, sessionId, "\r\n"), "niceness " + std::to_string(own) + "\r\n")
        << own + 1 << " on the networking threads";
}

TEST_F(ControlServerTest, CloseEndsTheSessionAndItsExitFollows) {
    const auto port = startServer({}, false);
    RawControlClient client(port);
    const auto sessionId = openTerminal(client);
    EXPECT_EQ(client.request(Payload::terminalClose({sessionId})).payload, Payload::ack({}));
    const auto exit = nextBesidesOutput(client);
    EXPECT_FALSE(exit.correlationID);
    EXPECT_EQ(exit.payload.get<protocol::TerminalExit>().sessionId, sessionId);
}

pid_t shellPid(RawControlClient& client, const std::string& sessionId) {
    // The marker is computed, so that the terminal's echo of the typed line does not match.
    client.send(Payload::terminalInput({sessionId, text("echo pid-$$-$((1+1))x\n")}));
    const auto output = outputUntil(client, sessionId, "-2x\r");
    const auto end = output.find("-2x\r");
    const auto start = output.rfind("pid-", end);
    if (end == std::string::npos || start == std::string::npos) return -1;
    return static_cast<pid_t>(std::stol(output.substr(start + 4, end - start - 4)));
}

TEST_F(ControlServerTest, SessionsEndWhenTheClientGoes) {
    const auto port = startServer({}, false);
    RawControlClient client(port);
    const auto first = shellPid(client, openTerminal(client));
    const auto second = shellPid(client, openTerminal(client));
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    client.close();
    EXPECT_TRUE(testing::processGone(first));
    EXPECT_TRUE(testing::processGone(second));
}

TEST_F(ControlServerTest, SessionsEndWhenTheServerIsDropped) {
    const auto port = startServer({}, false);
    RawControlClient client(port);
    const auto shell = shellPid(client, openTerminal(client));
    ASSERT_GT(shell, 0);
    server_.reset();
    EXPECT_TRUE(testing::processGone(shell));
    EXPECT_TRUE(client.closedByAgent());
}

}  // namespace
}  // namespace harrowlin::agent

namespace harrowlin::agent {
namespace {

// A client with a small receive buffer downloads 8 MiB in one request while a terminal of its
// prints: the output waits its turn, the terminal pauses meanwhile, and the connection stays.
TEST_F(ControlServerTest, LargeDownloadBesideABusyTerminalKeepsTheConnection) {
    testing::TemporaryDirectory directory;
    const std::string path = directory / "eight-mib";
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block(1024 * 1024, 'x');
        for (int i = 0; i < 8; ++i) out << block;
    }
    services_.file = std::make_shared<FileService>();
    const auto port = startServer({}, false);
    RawControlClient client(port, /*receiveBuffer=*/4096);
    const auto sessionId = openTerminal(client);
    client.send(Payload::terminalInput(
        {sessionId, text("while :; do echo printing-printing-printing; done\n")}));
    outputUntil(client, sessionId, "printing-printing");
    const auto id = client.send(Payload::fileDownload({path, 0, std::nullopt}));
    std::optional<Envelope> reply;
    while (!reply) {
        auto envelope = client.receive(30s);
        if (envelope.correlationID == id) reply = std::move(envelope);
    }
    const auto& chunk = reply->payload.get<protocol::FileDownloadResult>();
    EXPECT_EQ(chunk.data.size(), 8u * 1024 * 1024);
    EXPECT_EQ(client.request(Payload::terminalClose({sessionId}), 30s).payload, Payload::ack({}));
}

// A busy shell over a peer that does not read: the shell is paused instead of the connection
// being closed, and goes on printing once the peer reads again.
TEST_F(ControlServerTest, BusyTerminalPausesWhileThePeerDoesNotRead) {
    ControlServerLimits limits;
    limits.maxQueuedBytes = 4 * 1024 * 1024;
    const auto port = startServer(limits, false);
    RawControlClient client(port, /*receiveBuffer=*/4096);
    const auto sessionId = openTerminal(client);
    client.send(Payload::terminalInput({sessionId, text("yes printing-printing-printing\n")}));
    std::this_thread::sleep_for(2s);  // without a pause, far more than the limit would be queued
    EXPECT_EQ(server_->connectionCount(), 1u);
    std::size_t printed = 0;
    while (printed < 8u * 1024 * 1024) {
        auto envelope = client.receive(10s);
        if (auto* output = envelope.payload.getIf<protocol::TerminalOutput>())
            printed += output->data.size();
    }
    EXPECT_EQ(client.request(Payload::terminalClose({sessionId}), 30s).payload, Payload::ack({}));
}

// Holds every thread that runs the io_context in a task of the test's until it is released:
// nothing runs on any strand meanwhile.
class HeldThreads {
  public:
    HeldThreads(asio::io_context& io, std::ptrdiff_t threads) {
        auto running = std::make_shared<std::latch>(threads);
        for (std::ptrdiff_t i = 0; i < threads; ++i) {
            asio::post(io, [running, released = released_] {
                running->count_down();
                released.wait();
            });
        }
        running->wait();
    }
    ~HeldThreads() { release_.set_value(); }

  private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// A shell prints far more than a connection may hold while the connection falls behind: its
// networking threads are busy (whatever the terminal hands over waits for the strand), or its
// peer does not read. The terminal pauses (the shell does not get to finish), the connection stays
// open, and once it catches up the output arrives whole and in order.
TEST_F(ControlServerTest, TerminalPausesWhileTheConnectionFallsBehind) {
    constexpr int kLines = 1'000'000;  // 6.9 MB through the terminal
    for (const bool threadsBusy : {true, false}) {
        SCOPED_TRACE(threadsBusy ? "networking threads busy" : "peer not reading");
        ControlServerLimits limits;
        limits.maxQueuedBytes = 4 * 1024 * 1024;
        const auto port = startServer(limits, false);
        RawControlClient client(port, /*receiveBuffer=*/4096);
        testing::TemporaryDirectory directory;
        const auto sessionId = openTerminal(client);
        // The shell prints once the test says so, and notes when it has printed everything.
        client.send(
            Payload::terminalInput({sessionId, text(testing::printWhenTold(directory, kLines))}));
        std::string output = outputUntil(client, sessionId, "printed");  // the typed line's echo
        {
            std::optional<HeldThreads> held;
            if (threadsBusy) held.emplace(io_, 2);
            std::ofstream(directory / "go").close();
            std::this_thread::sleep_for(1s);  // unpaused, the shell would be done by far
            EXPECT_FALSE(std::filesystem::exists(directory / "printed")) << "the shell went on";
        }
        while (output.find("done\r\n") == std::string::npos) {
            const auto envelope = client.receive(30s);
            const auto& chunk = envelope.payload.get<protocol::TerminalOutput>();
            if (chunk.sessionId == sessionId) output.append(chunk.data.begin(), chunk.data.end());
        }
        EXPECT_EQ(server_->connectionCount(), 1u);
        testing::expectNumberedLines(output, kLines);
        EXPECT_EQ(client.request(Payload::terminalClose({sessionId}), 30s).payload,
                  Payload::ack({}));
    }
}

// Keys and buttons that a client pressed are let go when its connection closes; a connection that
// pressed nothing lets go of nobody's.
TEST_F(ControlServerTest, InputHeldByAConnectionIsReleasedWhenItCloses) {
    auto poster = std::make_shared<FakeEventPoster>();
    services_.input = std::make_shared<InputService>(poster, nullptr);
    const auto port = startServer({}, false);
    auto presser = std::make_unique<RawControlClient>(port);
    auto bystander = std::make_unique<RawControlClient>(port);
    ASSERT_EQ(presser->request(Payload::inputKey({59, protocol::KeyAction::down})).payload,
              Payload::ack({}));
    ASSERT_EQ(
        presser
            ->request(Payload::inputMouseButton({std::nullopt, protocol::MouseButton::left, true}))
            .payload,
        Payload::ack({}));
    ASSERT_EQ(bystander->request(Payload::ping({})).payload, Payload::ack({}));
    poster->takeEvents();

    bystander.reset();
    ASSERT_TRUE(testing::waitUntil([&] { return server_->connectionCount() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(poster->takeEvents().empty());

    presser.reset();
    std::vector<InputEvent> released;
    EXPECT_TRUE(testing::waitUntil([&] {
        for (auto& event : poster->takeEvents()) released.push_back(event);
        return released.size() >= 2;
    }));
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].type, EventType::keyUp);
    EXPECT_EQ(released[0].keyCode, 59);
    EXPECT_EQ(released[1].type, EventType::leftMouseUp);
}

// A failure while a request is served (here the ticket store's clock) closes the connection and
// ends its terminals, with a line in the log; the peer is not left waiting on an open connection.
TEST_F(ControlServerTest, AFailureWhileServingClosesTheConnectionAndItsSessions) {
    auto tickets =
        std::make_shared<MediaTicketStore>(30s, []() -> std::chrono::steady_clock::time_point {
            throw std::runtime_error("the clock failed");
        });
    const auto port = startServer({}, false, tickets);
    ::testing::internal::CaptureStderr();  // error lines go there
    RawControlClient client(port);
    const auto shell = shellPid(client, openTerminal(client));
    ASSERT_GT(shell, 0);
    client.send(Payload::mediaTicket({}));
    EXPECT_TRUE(client.closedByAgent());
    EXPECT_TRUE(testing::processGone(shell));
    EXPECT_TRUE(testing::waitUntil([&] { return server_->connectionCount() == 0; }));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("closed after a failure: the clock failed"));
}

TEST_F(ControlServerTest, AtMost32TerminalsPerConnection) {
    const auto port = startServer({}, false);
    RawControlClient client(port);
    for (std::size_t i = 0; i < ConnectionContext::kMaxTerminals; ++i) openTerminal(client);
    const auto refused = client.request(Payload::terminalOpen({"/bin/sh", 80, 24}), 10s);
    ASSERT_TRUE(errorOf(refused));
    EXPECT_EQ(errorOf(refused)->code, "internal");
    EXPECT_THAT(errorOf(refused)->message, ::testing::HasSubstr("at most 32"));
    RawControlClient other(port);
    openTerminal(other);  // the limit is per connection
}

}  // namespace
}  // namespace harrowlin::agent
