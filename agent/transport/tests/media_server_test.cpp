/*
 * Tests the media server end to end over loopback: raw-socket clients must send a length-prefixed
 * ticket that the shared ticket store issues and consumes, and admitted viewers then receive
 * broadcast media frames. The fixture runs the server on two io_context threads and gives the
 * ticket store a clock that reads an atomic tick count, so a test can expire tickets by moving the
 * clock instead of waiting. Tests read the captured console log once, at the end, and count the
 * rejection and viewer lines in it. Other cases cover the gate's time-out and caps, slow-viewer
 * frame skipping, rate-limited rejection lines, and restarting or stopping the listeners.
 */
#include "harrowlin/transport/media_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "console_capture.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/session/media_ticket_store.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/raw_media_client.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using protocol::Bytes;
using testing::RawMediaClient;

// Exact text of each kind of rejection line; tests count these in the captured log to tell which
// check turned a connection away.
constexpr std::string_view kTimeoutLine = "media connection rejected: ticket timeout";
constexpr std::string_view kMalformedLine = "media connection rejected: malformed ticket frame";
constexpr std::string_view kInvalidLine = "media connection rejected: invalid/expired ticket";

// Each search resumes one byte past the last match rather than past its end, so overlapping
// matches count: "aa" occurs 3 times in "aaaa".
std::size_t occurrences(const std::string& text, std::string_view line) {
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
}

// The payload bytes follow from the id, so a received frame can be checked by rebuilding it: id 3
// with size 4 gives bytes 3, 4, 5, 6, wrapping past 255. The size field in meta is set to the
// payload length.
protocol::MediaFrame makeFrame(std::uint64_t id, bool keyframe, std::size_t payloadSize) {
    protocol::MediaFrame frame;
    frame.meta = {id,       1920,
                  1080,     protocol::VideoCodec::h264,
                  keyframe, static_cast<std::int64_t>(payloadSize),
                  1000 + id};
    frame.payload.resize(payloadSize);
    for (std::size_t i = 0; i < payloadSize; ++i)
        frame.payload[i] = static_cast<std::uint8_t>(id + i);
    return frame;
}

// Lets byte lists be written inline as brace lists where a Bytes value is needed.
Bytes bytes(std::initializer_list<std::uint8_t> list) {
    return Bytes(list);
}

// Limits under which every rejection writes its own line.
MediaServerLimits everyLine() {
    // A zero interval holds no rejection line back, so tests that expect one line per rejected
    // connection start the server with these limits.
    MediaServerLimits limits;
    limits.rejectionLogInterval = 0ms;
    return limits;
}

// A media server on loopback with its own io_context threads, a ticket store whose clock the
// test moves, and the console log captured.
class MediaServerTest : public ::testing::Test {
  protected:
    // Both threads keep running until TearDown, because the work guard stops run() from returning
    // while no work is queued.
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    // The server goes first, while the threads still run, so its sockets and timers are torn down
    // with a running io_context. Only after the guard is dropped can run() return, so joining
    // before the reset would never finish.
    void TearDown() override {
        server_.reset();
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    // Port 0 asks for an ephemeral port; blockingWait returns the port actually bound. Passing
    // withTickets as false gives the server a null store, under which every connection is
    // admitted.
    std::uint16_t startServer(std::chrono::duration<double> ticketTimeout = 5s,
                              MediaServerLimits limits = {}, bool withTickets = true,
                              std::uint16_t port = 0) {
        server_ = std::make_unique<MediaServer>(
            io_.get_executor(), withTickets ? tickets_ : nullptr, ticketTimeout, limits);
        return blockingWait(server_->start(port, {"127.0.0.1"}));
    }

    // Everything logged so far; call once, after the connections of interest have been closed.
    std::string takeLog() { return console_.take(); }

    // Admission happens on the server's threads after the ticket arrives, so the count is polled
    // until it matches; false means the wait gave up first.
    bool admittedCount(std::size_t count) {
        return testing::waitUntil([&] { return server_->connectionCount() == count; });
    }

    // Declared first, so the capture is constructed before the server and io_context exist and is
    // destroyed after them.
    testing::ConsoleCapture console_;
    asio::io_context io_;
    // Held in an optional so TearDown can release it and let run() return.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    // Atomic because the store reads it on the server's threads while a test advances it; it
    // starts at the real steady_clock time.
    std::atomic<std::chrono::steady_clock::rep> clockTicks_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // The lambda turns the stored tick count back into a time_point. ExpiredTicketIsRejected shows
    // that advancing this clock by 30 s makes a ticket issued before unusable.
    std::shared_ptr<MediaTicketStore> tickets_ = std::make_shared<MediaTicketStore>(30s, [this] {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(clockTicks_.load()));
    });
    std::unique_ptr<MediaServer> server_;
};

// A second client presenting the same ticket is turned away and logged once as invalid, so
// admission uses the ticket up. The 5000-byte key frame and the empty delta both arrive intact and
// in order.
TEST_F(MediaServerTest, TicketAdmitsOnceAndTheViewerReceivesEveryRecord) {
    const auto port = startServer();
    const std::string ticket = tickets_->issue();

    RawMediaClient viewer(port);
    viewer.sendTicket(ticket);
    ASSERT_TRUE(admittedCount(1));

    RawMediaClient reuser(port);
    reuser.sendTicket(ticket);
    EXPECT_TRUE(reuser.closedByAgent());
    EXPECT_EQ(server_->connectionCount(), 1u);

    const auto key = makeFrame(0, true, 5000);
    const auto delta = makeFrame(1, false, 0);
    server_->broadcast(key);
    server_->broadcast(delta);
    EXPECT_EQ(viewer.receiveFrame(), key);
    EXPECT_EQ(viewer.receiveFrame(), delta);

    const auto log = takeLog();
    EXPECT_EQ(occurrences(log, kInvalidLine), 1u);
    EXPECT_EQ(occurrences(log, kMalformedLine) + occurrences(log, kTimeoutLine), 0u);
}

// The cuts fall inside the four-byte length prefix (after 2 bytes) and inside the text (after 32);
// the sleeps make separate reads likely. A count still at 0 before the last piece shows a partial
// ticket admits nobody.
TEST_F(MediaServerTest, TicketSplitAcrossSegmentsIsAdmittedWhenTheLastByteArrives) {
    const auto port = startServer();
    const std::string ticket = tickets_->issue();
    const Bytes frame = protocol::FrameCodec::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size()));

    RawMediaClient viewer(port);
    viewer.writeRaw(std::span(frame).subspan(0, 2));
    std::this_thread::sleep_for(20ms);
    viewer.writeRaw(std::span(frame).subspan(2, 30));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_->connectionCount(), 0u);
    viewer.writeRaw(std::span(frame).subspan(32));
    EXPECT_TRUE(admittedCount(1));
}

TEST_F(MediaServerTest, ExpiredTicketIsRejected) {
    const auto port = startServer();
    const std::string ticket = tickets_->issue();
    // Advances the store's clock by 30 s, converted to steady_clock ticks, without any real
    // waiting.
    clockTicks_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(30s).count();

    RawMediaClient client(port);
    client.sendTicket(ticket);
    EXPECT_TRUE(client.closedByAgent());
    EXPECT_EQ(server_->connectionCount(), 0u);
    EXPECT_EQ(occurrences(takeLog(), kInvalidLine), 1u);
}

TEST_F(MediaServerTest, MalformedTicketFramesAreRejectedAtOnce) {
    // The time-out is long: each of these must be decided from the bytes alone.
    const auto port = startServer(30s, everyLine());
    const Bytes cases[] = {
        bytes({0x00, 0x00, 0x04, 0x01}),              // 1025: too long, decided before any text
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}),         // far too long
        bytes({0x00, 0x00, 0x00, 0x00}),              // empty
        bytes({0x00, 0x00, 0x00, 0x02, 0xC3, 0x28}),  // not UTF-8
        bytes({0x00, 0x00, 0x00, 0x03, 0xED, 0xA0, 0x80}),  // a surrogate
    };
    // Each case gets its own connection; a close within 10 s cannot come from the 30 s time-out.
    for (const auto& frame : cases) {
        RawMediaClient client(port);
        client.writeRaw(frame);
        EXPECT_TRUE(client.closedByAgent(10s));
    }
    EXPECT_EQ(server_->connectionCount(), 0u);
    // With the zero log interval, each malformed frame writes its own line.
    EXPECT_EQ(occurrences(takeLog(), kMalformedLine), std::size(cases));
}

TEST_F(MediaServerTest, UnknownTicketsAreRejected) {
    const auto port = startServer(5s, everyLine());
    const std::string ticket = tickets_->issue();
    std::string upper = ticket;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each text differs from the issued ticket, and each must be rejected as invalid, not as
    // malformed.
    for (const std::string& text :
         {std::string("x"), ticket + " ", upper, std::string(1024, 'a')}) {
        RawMediaClient client(port);
        client.sendTicket(text);
        EXPECT_TRUE(client.closedByAgent());
    }
    EXPECT_EQ(occurrences(takeLog(), kInvalidLine), 4u);
    // consume succeeding afterwards shows that none of the rejected texts used the real ticket up.
    EXPECT_TRUE(tickets_->consume(ticket)) << "rejected texts must not use up the real ticket";
}

TEST_F(MediaServerTest, TicketTimeOut) {
    const auto port = startServer(200ms, everyLine());
    // Taken before the connections: their time-outs cannot have begun earlier.
    const auto started = std::chrono::steady_clock::now();
    RawMediaClient silent(port);
    RawMediaClient partial(port);
    // Sends a length prefix and only two bytes of text, so this client waits in the gate with an
    // unfinished ticket, just as the silent one waits with none.
    partial.writeRaw(bytes({0x00, 0x00, 0x00, 0x40, 'a', 'b'}));

    EXPECT_TRUE(silent.closedByAgent());
    EXPECT_TRUE(partial.closedByAgent());
    // Both closes come from the 200 ms time-out, so no less than that can have passed since the
    // connections began.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(occurrences(takeLog(), kTimeoutLine), 2u);
}

TEST_F(MediaServerTest, TicketJustBeforeTheTimeOutIsAdmittedAndStays) {
    // Time-out and wait leave a busy machine room to send the ticket in time.
    constexpr auto timeout = 500ms;
    const auto port = startServer(timeout);
    RawMediaClient viewer(port);
    // 150 ms of the 500 ms gate time-out pass before the ticket is sent.
    std::this_thread::sleep_for(150ms);
    viewer.sendTicket(tickets_->issue());
    ASSERT_TRUE(admittedCount(1));
    std::this_thread::sleep_for(timeout);  // past the gate's time-out, which began before admission
    EXPECT_EQ(server_->connectionCount(), 1u);
    server_->broadcast(makeFrame(7, true, 10));
    EXPECT_EQ(viewer.receiveFrame()->meta.frameID, 7u);
    EXPECT_EQ(occurrences(takeLog(), kTimeoutLine), 0u);
}

TEST_F(MediaServerTest, PeerClosingBeforeAWholeFrameIsDroppedSilently) {
    const auto port = startServer();
    RawMediaClient client(port);
    // Two bytes are fewer than a length prefix; shutdownWrite then ends the stream with no whole
    // frame sent, which closes the connection without a rejection line.
    client.writeRaw(bytes({0x00, 0x00}));
    client.shutdownWrite();
    EXPECT_TRUE(client.closedByAgent());
    const auto log = takeLog();
    EXPECT_EQ(occurrences(log, "media connection rejected"), 0u) << log;
}

TEST_F(MediaServerTest, WithoutATicketStoreEveryConnectionIsAdmitted) {
    const auto port = startServer(5s, {}, false);
    RawMediaClient viewer(port);
    ASSERT_TRUE(admittedCount(1));
    server_->broadcast(makeFrame(3, true, 100));
    EXPECT_EQ(viewer.receiveFrame()->meta.frameID, 3u);
}

// A viewer that closes is forgotten once the next record meets its reset; one that only
// half-closes its side still reads, and stays.
TEST_F(MediaServerTest, ViewerThatClosesIsForgottenButNotOneThatHalfCloses) {
    const auto port = startServer();
    RawMediaClient halfClosed(port);
    halfClosed.sendTicket(tickets_->issue());
    // Only this client's write side is closed; it can still read frames.
    halfClosed.shutdownWrite();
    {
        RawMediaClient viewer(port);
        viewer.sendTicket(tickets_->issue());
        ASSERT_TRUE(admittedCount(2));
    }
    std::uint64_t id = 0;
    // A viewer that closed is noticed only when a write to it fails, so frames keep being
    // broadcast until the count drops to one.
    EXPECT_TRUE(testing::waitUntil([&] {
        server_->broadcast(makeFrame(id++, true, 100));
        return server_->connectionCount() == 1;
    }));
    // After a pause the count is checked again, to show the half-closed viewer is not dropped
    // later.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server_->connectionCount(), 1u);
    server_->broadcast(makeFrame(1000, true, 100));
    std::optional<protocol::MediaFrame> last;
    // Earlier frames may come first; reading continues until frame 1000 arrives, and a null result
    // means the connection was closed.
    while (!last || last->meta.frameID != 1000) {
        last = halfClosed.receiveFrame();
        ASSERT_TRUE(last) << "the half-closed viewer was dropped";
    }
    // Who watched, and who left, is in the log with the viewer's address.
    const auto log = takeLog();
    EXPECT_EQ(occurrences(log, "[INFO] media: media viewer admitted from 127.0.0.1"), 2u) << log;
    EXPECT_EQ(occurrences(log, "[INFO] media: media viewer from 127.0.0.1"), 1u) << log;
    EXPECT_EQ(occurrences(log, " left"), 1u) << log;
}

// A viewer that joins a running stream starts at a key frame, and the encoder is asked for one
// as soon as the viewer is admitted.
TEST_F(MediaServerTest, NewViewerStartsAtAKeyFrameAndOneIsAskedFor) {
    std::atomic<int> asked{0};
    const auto port = startServer();
    // Set before the viewer connects, so the admission below is the one that triggers the
    // callback.
    server_->setViewerAdmitted([&asked] { ++asked; });
    RawMediaClient viewer(port);
    viewer.sendTicket(tickets_->issue());
    ASSERT_TRUE(admittedCount(1));
    EXPECT_TRUE(testing::waitUntil([&] { return asked == 1; }));
    // The viewer joined with no key frame yet sent to it, so these deltas are skipped and its
    // first frame is the key frame 4.
    for (std::uint64_t id = 1; id <= 3; ++id) server_->broadcast(makeFrame(id, false, 100));
    server_->broadcast(makeFrame(4, true, 100));
    server_->broadcast(makeFrame(5, false, 100));
    EXPECT_EQ(viewer.receiveFrame()->meta.frameID, 4u);
    EXPECT_EQ(viewer.receiveFrame()->meta.frameID, 5u);
    EXPECT_EQ(asked, 1);
}

// Idle connections cannot hold the gate: one address holds a few places, and when the gate is
// full the oldest waiting connection makes room for the new one.
TEST_F(MediaServerTest, GateIsCappedPerSourceAndOverall) {
    MediaServerLimits limits;
    limits.maxGatedConnections = 4;
    limits.maxGatedPerSource = 2;
    const auto port = startServer(30s, limits);
    RawMediaClient a1(port, std::nullopt, "127.0.0.2");
    RawMediaClient a2(port, std::nullopt, "127.0.0.2");
    RawMediaClient b1(port, std::nullopt, "127.0.0.3");
    std::this_thread::sleep_for(50ms);
    RawMediaClient a3(port, std::nullopt, "127.0.0.2");
    EXPECT_TRUE(a1.closedByAgent(2s)) << "the oldest of that address makes room";
    RawMediaClient c1(port, std::nullopt, "127.0.0.4");
    std::this_thread::sleep_for(50ms);
    // Now a2, b1, a3 and c1 fill all four places, so d1's arrival closes a2, the oldest in the
    // gate.
    RawMediaClient d1(port, std::nullopt, "127.0.0.5");
    EXPECT_TRUE(a2.closedByAgent(2s)) << "the oldest of all makes room";
    EXPECT_FALSE(b1.closedByAgent(200ms));
    // Whoever holds a place can still show a ticket.
    b1.sendTicket(tickets_->issue());
    d1.sendTicket(tickets_->issue());
    EXPECT_TRUE(admittedCount(2));
}

// A flood of rejected connections writes one line a second, which says how many it stands for.
TEST_F(MediaServerTest, RejectionLinesAreRateLimited) {
    const auto port = startServer();
    // Default limits are used here, so rejection lines are rate-limited. Twenty empty tickets come
    // in quick succession; the 1100 ms sleep outlasts the one-second interval, so the last
    // rejection writes a line that counts those held back.
    for (int i = 0; i < 20; ++i) {
        RawMediaClient client(port);
        client.writeRaw(bytes({0x00, 0x00, 0x00, 0x00}));
        ASSERT_TRUE(client.closedByAgent());
    }
    std::this_thread::sleep_for(1100ms);
    RawMediaClient last(port);
    last.writeRaw(bytes({0x00, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(last.closedByAgent());
    const auto log = takeLog();
    EXPECT_LE(occurrences(log, kMalformedLine), 3u) << log;
    EXPECT_GE(occurrences(log, "more since the last line)"), 1u) << log;
}

TEST_F(MediaServerTest, EachRecordReachesEveryViewerInOrder) {
    const auto port = startServer();
    std::vector<std::unique_ptr<RawMediaClient>> viewers;
    for (int i = 0; i < 4; ++i) {
        viewers.push_back(std::make_unique<RawMediaClient>(port));
        viewers.back()->sendTicket(tickets_->issue());
    }
    ASSERT_TRUE(admittedCount(4));
    std::vector<protocol::MediaFrame> sent;
    for (std::uint64_t id = 0; id < 6; ++id) {
        // Every third frame is a key frame; ids 0 and 3 start each run. Each payload is more than
        // 70,000 bytes and differs in size.
        sent.push_back(makeFrame(id, id % 3 == 0, 70'000 + id));
        server_->broadcast(sent.back());
    }
    for (auto& viewer : viewers) {
        for (const auto& frame : sent) EXPECT_EQ(viewer->receiveFrame(), frame);
    }
}

TEST_F(MediaServerTest, SlowViewerSkipsToTheNextKeyFrameWithoutHoldingUpOthers) {
    // The slow viewer's queue holds at most 3 frames or 1 MiB, far less than the 120 frames of 128
    // KiB sent below.
    const auto port = startServer(5s, {.maxQueuedFrames = 3, .maxQueuedBytes = 1 << 20});
    RawMediaClient slow(port, 4096);
    slow.sendTicket(tickets_->issue());
    RawMediaClient fast(port);
    fast.sendTicket(tickets_->issue());
    ASSERT_TRUE(admittedCount(2));

    // 120 frames of 128 KiB, a key frame every 10, each broadcast once the fast viewer has the
    // one before: the slow viewer reads nothing meanwhile, and far less than what is broadcast
    // fits in its socket buffers and its queue.
    constexpr std::uint64_t kFrames = 120;
    for (std::uint64_t id = 0; id < kFrames; ++id) {
        server_->broadcast(makeFrame(id, id % 10 == 0, 128 * 1024));
        auto frame = fast.receiveFrame();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->meta.frameID, id) << "the fast viewer loses nothing";
    }

    // Now the slow viewer reads: whatever it gets is in order, and after every gap the stream
    // resumes at a key frame.
    server_->broadcast(makeFrame(kFrames, true, 16));
    std::vector<protocol::MediaFrame> received;
    while (received.empty() || received.back().meta.frameID != kFrames) {
        auto frame = slow.receiveFrame();
        ASSERT_TRUE(frame);
        received.push_back(std::move(*frame));
    }
    // Fewer than half the frames reaching the slow viewer shows that frames were dropped, not all
    // buffered.
    EXPECT_LT(received.size(), kFrames / 2);
    for (std::size_t i = 1; i < received.size(); ++i) {
        const auto& previous = received[i - 1].meta;
        const auto& current = received[i].meta;
        ASSERT_GT(current.frameID, previous.frameID);
        if (current.frameID != previous.frameID + 1) {
            EXPECT_TRUE(current.isKeyframe) << "gap before frame " << current.frameID;
        }
        // Rebuilding from id and size checks that every frame arrived whole, not cut short by the
        // skipping.
        EXPECT_EQ(
            received[i].payload,
            makeFrame(current.frameID, current.isKeyframe, received[i].payload.size()).payload);
    }
}

TEST_F(MediaServerTest, ListeningLogLineAndPorts) {
    server_ = std::make_unique<MediaServer>(io_.get_executor(), tickets_, 5s);
    // No port is bound before start.
    EXPECT_EQ(server_->boundPort(), 0u);
    const auto loopbackPort = blockingWait(server_->start(0, {"127.0.0.1"}));
    EXPECT_NE(loopbackPort, 0u);
    EXPECT_EQ(server_->boundPort(), loopbackPort);
    // A second start replaces the first listeners; an empty host list is logged as hosts=*.
    const auto anyPort = blockingWait(server_->start(0, {}));
    EXPECT_EQ(server_->boundPort(), anyPort);
    const auto log = takeLog();
    EXPECT_EQ(occurrences(log, "media: media server listening on port " +
                                   std::to_string(loopbackPort) + " hosts=127.0.0.1\n"),
              1u)
        << log;
    EXPECT_EQ(occurrences(
                  log, "media server listening on port " + std::to_string(anyPort) + " hosts=*\n"),
              1u)
        << log;
}

TEST_F(MediaServerTest, BadBindAddressThrows) {
    server_ = std::make_unique<MediaServer>(io_.get_executor(), tickets_, 5s);
    EXPECT_THROW(blockingWait(server_->start(0, {"not-an-address"})), std::system_error);
    EXPECT_THROW(blockingWait(server_->start(0, {"192.0.2.1"})), std::system_error);  // not ours
}

// The ports that must be found closed are held, so that no other test's server takes them.
TEST_F(MediaServerTest, SecondStartClosesTheFirstListeners) {
    // The held pair supplies the first port, so that port stays unused by other tests after this
    // server closes it.
    const testing::HeldPortPair held;
    const auto first = startServer(5s, {}, true, held.port());
    const auto second = blockingWait(server_->start(0, {"127.0.0.1"}));
    ASSERT_NE(first, second);
    // The first port refuses connections once the second start has closed its listener.
    EXPECT_THROW(RawMediaClient{first}, std::system_error);
    RawMediaClient viewer(second);
    viewer.sendTicket(tickets_->issue());
    EXPECT_TRUE(admittedCount(1));
    // The same port again right away.
    EXPECT_EQ(blockingWait(server_->start(second, {"127.0.0.1"})), second);
}

TEST_F(MediaServerTest, StopClosesListenersViewersAndTheGate) {
    const testing::HeldPortPair held;
    const auto port = startServer(30s, {}, true, held.port());
    RawMediaClient viewer(port);
    viewer.sendTicket(tickets_->issue());
    ASSERT_TRUE(admittedCount(1));
    RawMediaClient waiting(port);
    // A bare length prefix with no text keeps this client waiting in the gate under its 30 s
    // time-out.
    waiting.writeRaw(bytes({0x00, 0x00, 0x00, 0x40}));
    std::this_thread::sleep_for(20ms);

    // Stop releases the bound port, drops the admitted viewer and closes the waiting connection.
    server_->stop();
    EXPECT_EQ(server_->boundPort(), 0u);
    EXPECT_EQ(server_->connectionCount(), 0u);
    EXPECT_THROW(RawMediaClient{port}, std::system_error);
    EXPECT_TRUE(viewer.closedByAgent(2s));
    EXPECT_TRUE(waiting.closedByAgent(2s))
        << "a connection in the gate is closed by stop, not by its time-out";
    server_->broadcast(makeFrame(1, true, 10));  // nobody left; nothing happens
    const auto log = takeLog();
    // Closing the gated connection on stop writes no rejection line.
    EXPECT_EQ(occurrences(log, "media connection rejected"), 0u) << log;
}

}  // namespace
}  // namespace harrowlin::agent
