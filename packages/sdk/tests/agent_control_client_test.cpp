// The control client against scripted agents on loopback: correlation, what each command puts on
// the wire, chunked transfers, terminal routing, and the end of a connection.

#include "harrowlin/sdk/agent_control_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <thread>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/sdk/sdk_error.h"
#include "harrowlin/testing/wait_until.h"
#include "io_thread.h"
#include "scripted_peer.h"
#include "websocket_peer.h"

namespace harrowlin::sdk {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::Envelope;
using protocol::MessageType;
using protocol::Payload;
using testing::errorCase;
using testing::IoThread;
using testing::ready;
using testing::ScriptedPeer;

// Tests an AgentControlClient against scripted agents: a ScriptedPeer speaking length-prefixed
// frames over loopback TCP and, in the last test, a WebSocketPeer acting as a relay. Each test
// starts client operations as futures on the IoThread, then reads from the peer side the envelopes
// the client put on the wire, answers them with peer_.reply (which echoes the request's id as the
// correlation), and settles each future with ready or errorCase. A peer read must come after the
// start that produces the message, or it waits for nothing. bytes turns text into the protocol's
// byte vector.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Every fixture test begins with one live connection to peer_, and disconnects_ counts the
// client's onDisconnect reports.
class AgentControlClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client_ = AgentControlClient::create(io_.executor());
        client_->setOnDisconnect([this] { ++disconnects_; });
        // The connect is run to completion before peer_.accept() is called, so it must not depend
        // on the peer having accepted it yet.
        io_.run(client_->connect("127.0.0.1", peer_.port()));
        peer_.accept();
    }

    // The client's executor; commands are started on it.
    template <class T>
    std::future<T> start(asio::awaitable<T> op) {
        return io_.start(std::move(op));
    }

    // Members are destroyed in reverse order, so client_ goes before peer_ and io_, whose executor
    // it was created on.
    IoThread io_;
    ScriptedPeer peer_;
    std::shared_ptr<AgentControlClient> client_;
    // Atomic because it is read from the test thread, through waitUntil, while the client's
    // callback changes it.
    std::atomic<int> disconnects_ = 0;
};

TEST_F(AgentControlClientTest, RepliesFindTheirRequestsWhateverTheirOrder) {
    auto ping = start(client_->ping());
    auto listing = start(client_->listFiles("/tmp"));
    auto first = peer_.readEnvelope();
    auto second = peer_.readEnvelope();
    // The two commands run at once on the executor, so their order on the wire is not fixed; after
    // the swap, first is the ping.
    if (first.payload.messageType() != MessageType::ping) std::swap(first, second);
    EXPECT_EQ(first.version, 1);
    // A request carries the protocol version, a 36-character id and no correlation id of its own.
    EXPECT_EQ(first.id.rawValue.size(), 36u);
    EXPECT_FALSE(first.correlationID);

    // Dropped on the way: an undecodable message, an unknown correlation, an uncorrelated ack.
    peer_.writeRaw(protocol::FrameCodec::encode(bytes("{not json")));
    peer_.writeRaw(
        ScriptedPeer::frame(Envelope::response(protocol::MessageID{"unknown"}, Payload::ack({}))));
    peer_.push(Payload::ack({}));

    // Answered in reverse order, so each reply can only reach its future through the id it echoes,
    // not through arrival order.
    peer_.reply(second, Payload::fileListResult({"/tmp", {{"a", "/tmp/a", false, 3}}}));
    peer_.reply(first, Payload::ack({}));
    ready(ping);
    const auto result = ready(listing);
    EXPECT_EQ(result.path, "/tmp");
    ASSERT_EQ(result.entries.size(), 1u);
    EXPECT_EQ(result.entries[0].size, 3);
}

TEST_F(AgentControlClientTest, AnErrorReplyAndAReplyOfAnotherKindThrow) {
    auto refused = start(client_->removeFile("/nope"));
    // The error payload's code and message come back on the thrown SDKError, whose kind is agent.
    peer_.reply(peer_.readEnvelope(), Payload::error({"not_found", "no such file"}));
    try {
        ready(refused);
        ADD_FAILURE() << "no error";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::agent);
        EXPECT_EQ(error.protocolError().code, "not_found");
        EXPECT_EQ(error.protocolError().message, "no such file");
    }

    auto listing = start(client_->listFiles("/"));
    // An ack is a well-formed reply, but listFiles expects a file list, so it fails as
    // unexpectedResponse and names the type it got.
    peer_.reply(peer_.readEnvelope(), Payload::ack({}));
    try {
        ready(listing);
        ADD_FAILURE() << "no error";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.kind(), SDKError::Case::unexpectedResponse);
        EXPECT_EQ(error.receivedType(), MessageType::ack);
    }
}

TEST_F(AgentControlClientTest, EachCommandSendsItsBodyAndTakesItsReply) {
    using protocol::MouseButton;
    struct Case {
        std::string name;
        std::function<asio::awaitable<void>(std::shared_ptr<AgentControlClient>)> call;
        Payload sent;
        Payload reply;
    };
    // Only the fields startStream is given are set: startStream(1280, nullopt, nullopt, 7) must
    // equal a request with maxWidth 1280 and displayID 7 and the rest left at defaults.
    protocol::CaptureFrameRequest startRequest;
    startRequest.maxWidth = 1280;
    startRequest.displayID = 7;
    // The stop request sets only its mode.
    protocol::CaptureFrameRequest stop;
    stop.mode = protocol::CaptureMode::stopStream;
    auto ack = Payload::ack({});
    // Each row pairs a call with the exact payload it must send. clickAtCursor and setMouseButton
    // send no position, and setMouseButton's bool argument lands in the request's third field.
    const std::vector<Case> cases = {
        {"moveFile", [](auto c) { return c->moveFile("/a", "/b"); },
         Payload::fileMove({"/a", "/b"}), ack},
        {"uploadChunk", [](auto c) { return c->uploadChunk("/f", bytes("xy"), 4, true); },
         Payload::fileUpload({"/f", bytes("xy"), 4, true}), ack},
        {"moveMouse", [](auto c) { return c->moveMouse(0.25, 0.5); },
         Payload::inputMouseMove({{0.25, 0.5}}), ack},
        {"click", [](auto c) { return c->click(0.1, 0.2, MouseButton::right); },
         Payload::inputClick({protocol::Point{0.1, 0.2}, MouseButton::right}), ack},
        {"clickAtCursor", [](auto c) { return c->clickAtCursor(MouseButton::middle); },
         Payload::inputClick({std::nullopt, MouseButton::middle}), ack},
        {"setMouseButton", [](auto c) { return c->setMouseButton(true, MouseButton::left); },
         Payload::inputMouseButton({std::nullopt, MouseButton::left, true}), ack},
        {"moveMouseBy", [](auto c) { return c->moveMouseBy(-3, 4); },
         Payload::inputMouseMoveBy({-3, 4}), ack},
        {"pressKey", [](auto c) { return c->pressKey(36, protocol::KeyAction::down); },
         Payload::inputKey({36, protocol::KeyAction::down}), ack},
        {"typeText", [](auto c) { return c->typeText("héllo"); }, Payload::inputText({"héllo"}),
         ack},
        {"scroll", [](auto c) { return c->scroll(0, -120); }, Payload::inputScroll({0, -120}), ack},
        {"drag", [](auto c) { return c->drag(0.1, 0.2, 0.3, 0.4, MouseButton::left); },
         Payload::inputDrag({{0.1, 0.2}, {0.3, 0.4}, MouseButton::left}), ack},
        {"startStream", [](auto c) { return c->startStream(1280, std::nullopt, std::nullopt, 7); },
         Payload::screenCaptureFrame(startRequest), ack},
        {"stopStream", [](auto c) { return c->stopStream(); }, Payload::screenCaptureFrame(stop),
         ack},
        {"setClipboardText", [](auto c) { return c->setClipboardText("copied"); },
         Payload::clipboardSet(protocol::ClipboardContent::fromText("copied")), ack},
        {"setClipboardImage", [](auto c) { return c->setClipboardImage(bytes("png")); },
         Payload::clipboardSet(protocol::ClipboardContent::fromImage(bytes("png"))), ack},
        {"setClipboardFile", [](auto c) { return c->setClipboardFile("n.txt", bytes("d")); },
         Payload::clipboardSet(protocol::ClipboardContent::fromFile("n.txt", bytes("d"))), ack},
        {"ping", [](auto c) { return c->ping(); }, Payload::ping({}), ack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = start(c.call(client_));
        // Payload equality checks both the message kind and every field the command filled in.
        const auto sent = peer_.readEnvelope();
        EXPECT_EQ(sent.payload, c.sent);
        peer_.reply(sent, c.reply);
        ready(call);
        // The same command answered with another kind throws, carrying that kind.
        auto again = start(c.call(client_));
        // terminalOpened is a reply none of these commands expect, so each one meets the same
        // wrong-kind case.
        peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"s"}));
        EXPECT_EQ(errorCase(again), SDKError::Case::unexpectedResponse);
    }
}

TEST_F(AgentControlClientTest, AbsentOptionalsAreLeftOutOfTheJSON) {
    auto stop = start(client_->stopStream());
    // The raw frame is read, not a decoded envelope, so the test sees the JSON exactly as written.
    auto frame = peer_.readFrame();
    ASSERT_TRUE(frame);
    auto data = boost::json::parse(std::string(frame->begin(), frame->end()))
                    .at("payload")
                    .at("data")
                    .as_object();
    // A stop request has one key, mode, so each unset optional is left out rather than written as
    // null.
    EXPECT_EQ(data.size(), 1u);
    EXPECT_EQ(data.at("mode"), "stopStream");
    // The frame is decoded only to get the id the reply must echo.
    peer_.reply(protocol::decodeEnvelope(*frame), Payload::ack({}));
    ready(stop);

    auto click = start(client_->clickAtCursor(protocol::MouseButton::left));
    frame = peer_.readFrame();
    ASSERT_TRUE(frame);
    data = boost::json::parse(std::string(frame->begin(), frame->end()))
               .at("payload")
               .at("data")
               .as_object();
    // With no cursor position given, the position key is left out as well.
    EXPECT_FALSE(data.contains("position"));
    peer_.reply(protocol::decodeEnvelope(*frame), Payload::ack({}));
    ready(click);
}

TEST_F(AgentControlClientTest, UploadsAreCutIntoAcknowledgedChunks) {
    struct Expected {
        std::int64_t offset;
        std::size_t size;
        bool isFinal;
    };
    struct Case {
        std::size_t total;
        std::int64_t chunkSize;
        std::vector<Expected> chunks;
    };
    // Example: 9 bytes in chunks of 4 go as offsets 0, 4 and 8 with sizes 4, 4 and 1, and only the
    // last is final. An empty upload still sends one empty final chunk. A chunk size far above the
    // data, here INT64_MAX, sends everything in one chunk.
    const std::vector<Case> cases = {
        {0, 4, {{0, 0, true}}},
        {4, 4, {{0, 4, true}}},
        {5, 4, {{0, 4, false}, {4, 1, true}}},
        {9, 4, {{0, 4, false}, {4, 4, false}, {8, 1, true}}},
        {3, INT64_MAX, {{0, 3, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " bytes in chunks of " << c.chunkSize);
        Bytes data(c.total);
        // Each byte holds its own index, so a chunk taken from the wrong offset shows up as
        // different data.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        auto upload = start(client_->uploadFile("/up", data, c.chunkSize));
        for (const auto& expected : c.chunks) {
            const auto sent = peer_.readEnvelope();
            const auto& chunk = sent.payload.get<protocol::FileUploadRequest>();
            EXPECT_EQ(chunk.path, "/up");
            EXPECT_EQ(chunk.offset, expected.offset);
            EXPECT_EQ(chunk.isFinal, expected.isFinal);
            // The data of each chunk must be exactly the slice from its offset for its expected
            // size.
            EXPECT_EQ(chunk.data, Bytes(data.begin() + expected.offset,
                                        data.begin() + expected.offset +
                                            static_cast<std::ptrdiff_t>(expected.size)));
            // Each chunk is acknowledged before the next one is read.
            peer_.reply(sent, Payload::ack({}));
        }
        // Settles only once the last expected chunk has been acknowledged, so an extra chunk would
        // leave it unfinished.
        ready(upload);
    }

    // A chunk size below 1 sends nothing; the next message on the wire is the ping after it.
    for (std::int64_t size : {0, -1}) {
        auto refused = start(client_->uploadFile("/up", bytes("data"), size));
        // This is a std::invalid_argument, not an SDKError: the size is refused before anything
        // reaches the wire.
        EXPECT_THROW(ready(refused), std::invalid_argument);
    }
    auto ping = start(client_->ping());
    const auto next = peer_.readEnvelope();
    EXPECT_EQ(next.payload.messageType(), MessageType::ping);
    peer_.reply(next, Payload::ack({}));
    ready(ping);

    // A failed chunk ends the upload there.
    auto failing = start(client_->uploadFile("/up", Bytes(10), 4));
    peer_.reply(peer_.readEnvelope(), Payload::ack({}));
    peer_.reply(peer_.readEnvelope(), Payload::error({"io", "disk full"}));
    EXPECT_EQ(errorCase(failing), SDKError::Case::agent);
}

TEST_F(AgentControlClientTest, AStreamingDownloadAsksFromWhatItReceivedAndStopsAtTheEnd) {
    struct Case {
        std::string name;
        std::vector<protocol::FileDownloadResult> replies;
        std::vector<std::int64_t> offsetsAsked;
        std::vector<std::int64_t> receivedReported;
    };
    // receivedReported is the running count of bytes received, and each ask's offset is the count
    // before it. In the short-chunk row, replies of 1, 2 and 2 bytes give asks at 0, 1 and 3 and
    // reports 1, 3 and 5. An empty chunk stops the loop even when it is not marked final.
    const std::vector<Case> cases = {
        // The reply's own offset and size are passed on but never steer the loop.
        {"eof",
         {{"/f", bytes("abc"), 99, 5, false}, {"/f", bytes("de"), 0, 5, true}},
         {0, 3},
         {3, 5}},
        {"empty chunk",
         {{"/f", bytes("abc"), 0, 100, false}, {"/f", {}, 3, 100, false}},
         {0, 3},
         {3, 3}},
        // Fewer bytes than asked for, not the end: the next ask starts where they stopped.
        {"short chunk",
         {{"/f", bytes("a"), 0, 5, false},
          {"/f", bytes("bc"), 1, 5, false},
          {"/f", bytes("de"), 3, 5, true}},
         {0, 1, 3},
         {1, 3, 5}},
        {"empty file", {{"/f", {}, 0, 0, true}}, {0}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> received;
        std::vector<std::int64_t> totals;
        Bytes content;
        // The callback gets each chunk's bytes, the running count and the reply's total size.
        // Appending the bytes lets the test check that nothing was dropped or reordered.
        AgentControlClient::OnChunk onChunk = [&](Bytes data, std::int64_t soFar,
                                                  std::int64_t total) -> asio::awaitable<void> {
            content.insert(content.end(), data.begin(), data.end());
            received.push_back(soFar);
            totals.push_back(total);
            co_return;
        };
        // 3 is the length asked for each time, as the loop below checks.
        auto download = start(client_->downloadFileStreaming("/f", 3, onChunk));
        Bytes expectedContent;
        // Exactly as many asks as there are replies are answered, so a further request would keep
        // the download from finishing.
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            const auto asked = peer_.readEnvelope();
            const auto& request = asked.payload.get<protocol::FileDownloadRequest>();
            EXPECT_EQ(request.offset, c.offsetsAsked[i]);
            EXPECT_EQ(request.length, 3);
            peer_.reply(asked, Payload::fileDownloadResult(c.replies[i]));
            expectedContent.insert(expectedContent.end(), c.replies[i].data.begin(),
                                   c.replies[i].data.end());
        }
        ready(download);
        EXPECT_EQ(received, c.receivedReported);
        // The total passed to the callback is the one from the reply.
        EXPECT_EQ(totals.back(), c.replies.back().totalSize);
        EXPECT_EQ(content, expectedContent);
    }
}

TEST_F(AgentControlClientTest, TerminalOutputGoesToItsSessionUntilTheExit) {
    auto opening = start(client_->openTerminal("/bin/sh", 80, 24));
    const auto open = peer_.readEnvelope();
    EXPECT_EQ(open.payload, Payload::terminalOpen({"/bin/sh", 80, 24}));
    peer_.reply(open, Payload::terminalOpened({"s1"}));
    auto session = ready(opening);
    // The session id is the one the agent put in terminalOpened.
    EXPECT_EQ(session->id(), "s1");

    peer_.push(Payload::terminalOutput({"s1", bytes("one")}));
    // Output for another session id must not appear in s1's stream.
    peer_.push(Payload::terminalOutput({"other", bytes("not ours")}));
    peer_.push(Payload::terminalOutput({"s1", bytes("two")}));
    // A correlated message is a reply, never output, whatever its kind.
    peer_.writeRaw(ScriptedPeer::frame(Envelope::response(
        protocol::MessageID{"x"}, Payload::terminalOutput({"s1", bytes("reply")}))));
    // The exit ends the stream, so the output pushed after it never appears.
    peer_.push(Payload::terminalExit({"s1", 0}));
    peer_.push(Payload::terminalOutput({"s1", bytes("after the exit")}));
    EXPECT_EQ(io_.run(session->output().next()), bytes("one"));
    EXPECT_EQ(io_.run(session->output().next()), bytes("two"));
    // next() yields nullopt once the stream has ended.
    EXPECT_EQ(io_.run(session->output().next()), std::nullopt);

    // Input and resize are one-way, with the session's id; text goes as its UTF-8 bytes.
    io_.run(session->sendText("ls é\n"));
    io_.run(session->resize(100, 30));
    EXPECT_EQ(peer_.readEnvelope().payload, Payload::terminalInput({"s1", bytes("ls é\n")}));
    EXPECT_EQ(peer_.readEnvelope().payload, Payload::terminalResize({"s1", 100, 30}));
}

// The framed "terminal.output" messages of `chunks` chunks of `size` bytes each for session id,
// chunk i filled with i.
Bytes outputStream(const std::string& id, int chunks, std::size_t size) {
    Bytes stream;
    for (int i = 0; i < chunks; ++i) {
        // With no correlation id, the client takes each of these as pushed output for the session,
        // never as a reply.
        const auto frame = ScriptedPeer::frame(Envelope{
            protocol::AgentProtocolVersion::current, protocol::MessageID::generate(), std::nullopt,
            Payload::terminalOutput({id, Bytes(size, static_cast<std::uint8_t>(i))})});
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Output and exit for a session id that no open has returned yet are kept and handed over when
// that id is opened.
TEST_F(AgentControlClientTest, OutputAndExitBeforeTheOpenReplyAreKeptForTheSession) {
    // An agent that does not order them: a shell that printed and ended at once, and another
    // that goes on.
    auto first = start(client_->openTerminal("/bin/sh", 80, 24));
    const auto firstOpen = peer_.readEnvelope();
    peer_.push(Payload::terminalOutput({"quick", bytes("all it said")}));
    peer_.push(Payload::terminalExit({"quick", 0}));
    // "slow" gets output before its open request has even been sent.
    peer_.push(Payload::terminalOutput({"slow", bytes("early")}));
    peer_.reply(firstOpen, Payload::terminalOpened({"quick"}));
    auto quick = ready(first);
    EXPECT_EQ(io_.run(quick->output().next()), bytes("all it said"));
    // The exit that came before the open reply still ends the stream after the kept output.
    EXPECT_EQ(io_.run(quick->output().next()), std::nullopt);

    auto second = start(client_->openTerminal("/bin/sh", 80, 24));
    peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"slow"}));
    auto slow = ready(second);
    peer_.push(Payload::terminalOutput({"slow", bytes("later")}));
    // Output kept from before the open comes first, in order, before output that arrived later.
    EXPECT_EQ(io_.run(slow->output().next()), bytes("early"));
    EXPECT_EQ(io_.run(slow->output().next()), bytes("later"));
}

TEST_F(AgentControlClientTest, UnreadTerminalOutputNeverHoldsOtherReplies) {
    auto opening = start(client_->openTerminal(std::nullopt, 80, 24));
    peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"hidden"}));
    auto hidden = ready(opening);
    opening = start(client_->openTerminal(std::nullopt, 80, 24));
    peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"shown"}));
    auto shown = ready(opening);

    // 40 MiB that nobody reads, then a reply and the other session's output: they come at once.
    auto ping = start(client_->ping());
    // 640 chunks of 64 KiB make the 40 MiB. The peer writes them on its own thread, because the
    // write can block until the client reads, and the test thread must meanwhile wait on the ping.
    Bytes stream = outputStream("hidden", 640, 64 * 1024);
    const auto reply =
        ScriptedPeer::frame(Envelope::response(peer_.readEnvelope().id, Payload::ack({})));
    stream.insert(stream.end(), reply.begin(), reply.end());
    const auto other = outputStream("shown", 1, 10);
    stream.insert(stream.end(), other.begin(), other.end());
    std::thread writer([&] { peer_.writeRaw(stream); });
    // The ping's reply sits behind all 40 MiB of unread output, so this only completes if the
    // client keeps reading the socket while "hidden" is not read.
    ready(ping);
    EXPECT_EQ(io_.run(shown->output().next()), Bytes(10, 0));
    // Joined only after the output behind the reply has been taken, so the whole stream was
    // consumed.
    writer.join();

    // Past 64 MiB the session ends for the client with an error, and the agent is asked to
    // close it; the connection and the other session go on.
    peer_.writeRaw(outputStream("hidden", 400, 64 * 1024));
    EXPECT_EQ(peer_.readEnvelope().payload, Payload::terminalClose({"hidden"}));
    auto next = io_.start(hidden->output().next());
    // The dropped session's stream throws connectionFailed rather than ending with nullopt.
    EXPECT_EQ(errorCase(next), SDKError::Case::connectionFailed);
    peer_.push(Payload::terminalOutput({"shown", bytes("still here")}));
    EXPECT_EQ(io_.run(shown->output().next()), bytes("still here"));
    // A ping still round-trips afterwards, so the connection was not torn down.
    auto again = start(client_->ping());
    peer_.reply(peer_.readEnvelope(), Payload::ack({}));
    ready(again);
}

TEST_F(AgentControlClientTest, ClosingASessionWhoseOutputIsUnreadIsNotHeldBackByIt) {
    auto opening = start(client_->openTerminal(std::nullopt, 80, 24));
    peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"s1"}));
    auto session = ready(opening);
    constexpr int kChunks = 640;
    Bytes stream = outputStream("s1", kChunks, 64 * 1024);
    // writeUntilStalled writes until the socket stops taking data and returns how many bytes went;
    // the rest is sent by the writer below.
    const std::size_t taken = peer_.writeUntilStalled(stream);

    // The reply comes behind the rest of the output.
    auto closing = start(session->close());
    const auto request = peer_.readEnvelope();
    EXPECT_EQ(request.payload, Payload::terminalClose({"s1"}));
    const auto reply = ScriptedPeer::frame(Envelope::response(request.id, Payload::ack({})));
    stream.insert(stream.end(), reply.begin(), reply.end());
    // The write of the rest blocks until the client reads, so it runs on its own thread while the
    // test waits on close.
    std::thread writer([&] {
        try {
            peer_.writeRaw(std::span(stream).subspan(taken));
        } catch (const std::system_error&) {
            // The client went (below): the test has failed already.
        }
    });
    // If close() has not finished after 10 seconds, disconnecting makes the writer's blocked write
    // fail, so the join cannot hang.
    const bool answered = closing.wait_for(10s) == std::future_status::ready;
    if (!answered) client_->disconnect();  // frees the writer
    writer.join();
    ASSERT_TRUE(answered) << "close() waited behind the output";
    ready(closing);
    // Nothing of it was lost on the way.
    int chunks = 0;
    while (io_.run(session->output().next())) ++chunks;
    EXPECT_EQ(chunks, kChunks);
}

TEST_F(AgentControlClientTest, ConnectingAgainEndsTheEarlierConnectionEvenWhileItsOutputWaits) {
    auto opening = start(client_->openTerminal(std::nullopt, 80, 24));
    peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"s1"}));
    auto session = ready(opening);
    auto ping = start(client_->ping());
    // The ping request is read but never answered, so it is still waiting when the second connect
    // runs.
    peer_.readEnvelope();
    const Bytes stream = outputStream("s1", 640, 64 * 1024);
    // The output is left stalled on the first connection when the second connect begins.
    peer_.writeUntilStalled(stream);

    ScriptedPeer second;
    io_.run(client_->connect("127.0.0.1", second.port()));
    second.accept();
    // Only the request on the earlier connection fails, with disconnected.
    EXPECT_EQ(errorCase(ping), SDKError::Case::disconnected);
    // The session's stream gives what was kept, then ends.
    int chunks = 0;
    while (io_.run(session->output().next())) ++chunks;
    EXPECT_GT(chunks, 0);
    // How many chunks got through before the switch depends on timing, hence a range, not an exact
    // count.
    EXPECT_LE(chunks, 640);
}

TEST_F(AgentControlClientTest, CancelledOperationsEndAtOnceAndLeaveTheClientUsable) {
    // A request: the timer ends it, and its late reply is dropped, not taken for the next one's.
    const auto began = std::chrono::steady_clock::now();
    // The test expects true from runAgainstTimer. The elapsed-time check shows the call did not
    // wait for the agent, which never answers here.
    EXPECT_TRUE(io_.runAgainstTimer(client_->runCommand("sleep 3"), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // The cut-off request was still sent, and the peer holds on to it to reply late.
    const auto forgotten = peer_.readEnvelope();
    auto ping = start(client_->ping());
    const auto pingRequest = peer_.readEnvelope();
    peer_.reply(forgotten, Payload::ack({}));
    // The late reply to the abandoned request must not complete the ping, so the ping is still
    // pending after 200 ms.
    EXPECT_EQ(ping.wait_for(200ms), std::future_status::timeout);
    peer_.reply(pingRequest, Payload::ack({}));
    ready(ping);

    // Terminal output: a cancelled next() takes nothing, and the stream goes on.
    auto opening = start(client_->openTerminal(std::nullopt, 80, 24));
    peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"s1"}));
    auto session = ready(opening);
    // Nothing is pushed while this next() waits, so it is ended by the timer.
    EXPECT_TRUE(io_.runAgainstTimer(session->output().next(), 100ms));
    peer_.push(Payload::terminalOutput({"s1", bytes("after")}));
    // The chunk that arrives later goes to the next call, not to the one that was cut off.
    EXPECT_EQ(io_.run(session->output().next()), bytes("after"));

    // A terminal whose opening was cancelled is closed when its reply comes late.
    EXPECT_TRUE(io_.runAgainstTimer(client_->openTerminal(std::nullopt, 80, 24), 100ms));
    peer_.reply(peer_.readEnvelope(), Payload::terminalOpened({"late"}));
    // The client asks the agent to close the terminal nobody received.
    EXPECT_EQ(peer_.readEnvelope().payload, Payload::terminalClose({"late"}));
}

TEST(AgentControlClient, ACancelledConnectGivesUpTheAttempt) {
    IoThread io;
    testing::UnansweringListener silent;
    auto client = AgentControlClient::create(io.executor());
    const auto began = std::chrono::steady_clock::now();
    // The listener never answers, so only the timer ends the connect, well before 2 seconds.
    EXPECT_TRUE(io.runAgainstTimer(client->connect("127.0.0.1", silent.port()), 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // The abandoned attempt leaves no connection behind, so a ping fails.
    EXPECT_THROW(io.run(client->ping()), SDKError);
}

TEST_F(AgentControlClientTest, ClosingASessionEndsItsStreamOnceAnyReplyCame) {
    auto open = [&](const std::string& id) {
        auto opening = start(client_->openTerminal(std::nullopt, 80, 24));
        const auto request = peer_.readEnvelope();
        // openTerminal(nullopt, ...) sends a request with no shell.
        EXPECT_FALSE(request.payload.get<protocol::TerminalOpenRequest>().shell);
        peer_.reply(request, Payload::terminalOpened({id}));
        return ready(opening);
    };
    // Refused: the error is thrown and the session still runs.
    auto kept = open("kept");
    auto refusedClose = start(kept->close());
    // An error reply to close leaves the session open; its later output still reaches the stream.
    peer_.reply(peer_.readEnvelope(), Payload::error({"x", "busy"}));
    EXPECT_EQ(errorCase(refusedClose), SDKError::Case::agent);
    peer_.push(Payload::terminalOutput({"kept", bytes("still here")}));
    EXPECT_EQ(io_.run(kept->output().next()), bytes("still here"));

    // Answered with another kind: the stream ends all the same.
    auto odd = open("odd");
    auto oddClose = start(odd->close());
    const auto request = peer_.readEnvelope();
    EXPECT_EQ(request.payload, Payload::terminalClose({"odd"}));
    // Any reply other than an error ends the stream, even one of a kind close does not expect,
    // which still throws unexpectedResponse.
    peer_.reply(request, Payload::ping({}));
    EXPECT_EQ(errorCase(oddClose), SDKError::Case::unexpectedResponse);
    EXPECT_EQ(io_.run(odd->output().next()), std::nullopt);

    // A second close on the same session is sent and acknowledged as usual.
    auto closeKept = start(kept->close());
    peer_.reply(peer_.readEnvelope(), Payload::ack({}));
    ready(closeKept);
    EXPECT_EQ(io_.run(kept->output().next()), std::nullopt);
}

TEST_F(AgentControlClientTest, TheAgentClosingFailsWaitingRequestsAndReportsOnce) {
    auto first = start(client_->ping());
    auto second = start(client_->runCommand("sleep 100"));
    auto opening = start(client_->openTerminal(std::nullopt, 80, 24));
    // The ping and runCommand requests are read and never answered, so both are still waiting when
    // the agent closes.
    peer_.readEnvelope();
    peer_.readEnvelope();
    const auto open = peer_.readEnvelope();
    peer_.reply(open, Payload::terminalOpened({"s"}));
    auto session = ready(opening);
    peer_.closeConnection();

    EXPECT_EQ(errorCase(first), SDKError::Case::disconnected);
    EXPECT_EQ(errorCase(second), SDKError::Case::disconnected);
    // An open session's stream ends with nullopt when the connection does.
    EXPECT_EQ(io_.run(session->output().next()), std::nullopt);
    // The agent closing is reported through onDisconnect once.
    EXPECT_TRUE(harrowlin::testing::waitUntil([&] { return disconnects_ == 1; }));
    // The dead channel stays until disconnect(): it has no connection to send on.
    auto late = start(client_->ping());
    EXPECT_EQ(errorCase(late), SDKError::Case::notConnected);

    // Connected again, then disconnect() while a request waits: no report this time.
    io_.run(client_->connect("127.0.0.1", peer_.port()));
    peer_.accept();
    auto waiting = start(client_->ping());
    peer_.readEnvelope();
    client_->disconnect();
    // The waiting request fails as disconnected, and the peer then sees the connection end with no
    // further frame.
    EXPECT_EQ(errorCase(waiting), SDKError::Case::disconnected);
    EXPECT_FALSE(peer_.readFrame());
    auto afterwards = start(client_->ping());
    EXPECT_EQ(errorCase(afterwards), SDKError::Case::notConnected);
    // disconnect() is not reported.
    EXPECT_FALSE(harrowlin::testing::waitUntil([&] { return disconnects_ != 1; }, 100ms));
    client_->disconnect();  // twice is harmless
}

TEST_F(AgentControlClientTest, ConnectingAgainClosesTheEarlierChannelAndFailsOnlyItsRequests) {
    auto onFirst = start(client_->ping());
    peer_.readEnvelope();

    ScriptedPeer second;
    io_.run(client_->connect("127.0.0.1", second.port()));
    second.accept();
    EXPECT_EQ(errorCase(onFirst), SDKError::Case::disconnected);
    // The peer of the replaced connection sees it close.
    EXPECT_FALSE(peer_.readFrame());  // the earlier connection was closed

    auto onSecond = start(client_->ping());
    second.reply(second.readEnvelope(), Payload::ack({}));
    ready(onSecond);
    // Replacing a connection by connecting again is not reported through onDisconnect.
    EXPECT_FALSE(harrowlin::testing::waitUntil([&] { return disconnects_ != 0; }, 100ms));

    // A connect that fails leaves the client as it was.
    EXPECT_THROW(io_.run(client_->connect("127.0.0.1", 0)), SDKError);
    auto still = start(client_->ping());
    second.reply(second.readEnvelope(), Payload::ack({}));
    ready(still);
}

TEST_F(AgentControlClientTest, AuthenticationSendsTheMacOfTheNonce) {
    // Grouped, upper case: the same secret as the 32 digits written together.
    const std::string code = "00112233445566778899aabbccddeeff";
    const auto secret = protocol::PairingSecret::fromCode(code);
    // The code is given grouped, with spaces, hyphens and upper case; the MAC below is computed
    // with the secret parsed from the same digits written together.
    auto auth = start(client_->authenticate("0011 2233-4455 6677 8899 AABB CCDD EEFF", "device-1"));
    const auto begin = peer_.readEnvelope();
    EXPECT_EQ(begin.payload, Payload::authBegin({"device-1"}));
    // 32 bytes, each holding 7.
    const Bytes nonce(32, 7);
    peer_.reply(begin, Payload::authChallenge({nonce}));
    const auto complete = peer_.readEnvelope();
    // authComplete carries the MAC of the challenge's nonce, keyed with the pairing secret's
    // bytes.
    EXPECT_EQ(complete.payload,
              Payload::authComplete({protocol::AuthCrypto::mac(secret->data, nonce)}));
    peer_.reply(complete, Payload::ack({}));
    ready(auth);

    // A code that does not parse is refused before anything is sent.
    auto bad = start(client_->authenticate(code.substr(1), "device-1"));
    try {
        ready(bad);
        ADD_FAILURE() << "accepted";
    } catch (const SDKError& error) {
        // The refusal is a connectionFailed SDKError with the text "invalid pairing code".
        EXPECT_EQ(error.kind(), SDKError::Case::connectionFailed);
        EXPECT_EQ(error.text(), "invalid pairing code");
    }
    // A reply to a one-way message is dropped; the ping behind it is answered as usual.
    io_.run(client_->sendMoveMouseBy(1, 2));
    const auto oneWay = peer_.readEnvelope();
    EXPECT_EQ(oneWay.payload, Payload::inputMouseMoveBy({1, 2}));
    // This error reply has no request waiting for it, so it must fail nothing.
    peer_.reply(oneWay, Payload::error({"x", "dropped"}));
    auto ping = start(client_->ping());
    peer_.reply(peer_.readEnvelope(), Payload::ack({}));
    ready(ping);
}

TEST(AgentControlClient, WithoutAConnectionEveryOperationIsNotConnected) {
    IoThread io;
    auto client = AgentControlClient::create(io.executor());
    // disconnect() on a client that never connected is accepted.
    client->disconnect();
    std::vector<std::future<void>> ops;
    // One request, one one-way send and one terminal close all fail with notConnected.
    ops.push_back(io.start(client->ping()));
    ops.push_back(io.start(client->sendScroll(1, 1)));
    ops.push_back(io.start(client->closeTerminal("s")));
    for (auto& op : ops) EXPECT_EQ(errorCase(op), SDKError::Case::notConnected);
}

}  // namespace
}  // namespace harrowlin::sdk

namespace harrowlin::sdk {
namespace {

TEST(AgentControlClientOverARelay, RequestsTravelAsBinaryMessagesAndTheRelayClosingIsReported) {
    IoThread io;
    testing::WebSocketPeer relay;
    auto client = AgentControlClient::create(io.executor());
    std::atomic<int> disconnects = 0;
    client->setOnDisconnect([&] { ++disconnects; });
    // The relay URL gets the token appended as a query parameter, which is the path the relay sees
    // on accept.
    auto connecting = io.start(client->connectViaRelay(relay.url("/relay/fingerprint"), "tok"));
    EXPECT_EQ(relay.accept(), "/relay/fingerprint?token=tok");
    ready(connecting);

    auto ping = io.start(client->ping());
    auto sent = relay.read();
    ASSERT_TRUE(sent);
    // The second member of the read is true for a binary WebSocket message.
    EXPECT_TRUE(sent->second);
    // One envelope per message, without a length prefix.
    const auto request = protocol::decodeEnvelope(sent->first);
    EXPECT_EQ(request.payload.messageType(), MessageType::ping);
    // A text message from the relay is ignored; only the binary reply that follows completes the
    // ping.
    relay.sendText("not for us");
    relay.sendBinary(protocol::encodeEnvelope(Envelope::response(request.id, Payload::ack({}))));
    ready(ping);

    auto waiting = io.start(client->runCommand("true"));
    ASSERT_TRUE(relay.read());
    relay.close();
    // The relay closing fails the waiting command with disconnected.
    EXPECT_EQ(errorCase(waiting), SDKError::Case::disconnected);
    EXPECT_TRUE(harrowlin::testing::waitUntil([&] { return disconnects == 1; }));
    // Reported once: the count stays at 1 over a further 50 ms.
    EXPECT_FALSE(harrowlin::testing::waitUntil([&] { return disconnects != 1; }, 50ms));
}

}  // namespace
}  // namespace harrowlin::sdk
