#include "harrowlin/transport/control_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "control_server_fixture.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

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

}  // namespace
}  // namespace harrowlin::agent
