#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "control_server_fixture.h"
#include "fake_event_poster.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/input/input_service.h"
#include "harrowlin/session/connection_context.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"
#include "printing_shell.h"

namespace harrowlin::agent {
namespace {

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
