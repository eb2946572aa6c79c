#include "frame_write_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <numeric>
#include <vector>

#include "harrowlin/protocol/framing.h"

namespace harrowlin::agent {
namespace {

using protocol::Bytes;

// A stream that takes at most `perWrite` bytes per write and completes each write only when the
// test runs the io_context, so that every partial write can be looked at.
struct PartialStream {
    using executor_type = asio::io_context::executor_type;

    explicit PartialStream(asio::io_context& io, std::size_t perWrite)
        : io(io), perWrite(perWrite) {}
    executor_type get_executor() { return io.get_executor(); }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        // Copied now, counted as taken when the write completes.
        Bytes taken;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer buffer(*it);
            const std::size_t n = std::min(buffer.size(), perWrite - taken.size());
            const auto* data = static_cast<const std::uint8_t*>(buffer.data());
            taken.insert(taken.end(), data, data + n);
            if (taken.size() == perWrite) break;
        }
        asio::post(io, [this, handler = std::forward<Handler>(handler),
                        taken = std::move(taken)]() mutable {
            if (failure) {
                handler(failure, 0);
                return;
            }
            received.insert(received.end(), taken.begin(), taken.end());
            handler(failure, taken.size());
        });
    }

    asio::io_context& io;
    std::size_t perWrite;
    Bytes received;
    boost::system::error_code failure;
};

Bytes payloadOf(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

struct Case {
    std::vector<std::size_t> payloads;  // frame payload sizes, pushed in this order at once
    std::size_t perWrite;               // what the stream takes per write
};

// Whatever the frame sizes and however the stream cuts the writes, the frames come out whole and
// in order, what the queue counts as not yet written is exactly what the stream has not taken,
// and the listener hears of each frame once, with its whole size, when its last byte is taken.
TEST(FrameWriteQueueTest, CountsWhatIsNotWrittenYetThroughPartialWrites) {
    const std::vector<Case> cases = {
        {{0}, 1},
        {{10}, 1},
        {{10}, 1000},
        {{10, 10, 10}, 7},
        // A large frame in flight, partly written, with less behind it than its own size: the
        // count must not go below zero.
        {{100'000, 10}, 4096},
        {{100'000, 10, 20, 30}, 65536},
        {{1, 300'000, 1}, 100'000},
        {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 3},
        {{1 << 20}, 256 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("per write " + std::to_string(c.perWrite) + ", frames " +
                     std::to_string(c.payloads.size()));
        asio::io_context io;
        PartialStream stream(io, c.perWrite);
        std::vector<std::size_t> written;  // the sizes the listener is told, in order
        FrameWriteQueue<PartialStream> queue(
            stream, [&](const boost::system::error_code& ec, std::size_t size) {
                EXPECT_FALSE(ec);
                written.push_back(size);
            });
        auto owner = std::make_shared<int>(0);
        queue.setOwner(owner);

        Bytes expected;
        std::size_t total = 0;
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            const Bytes payload = payloadOf(c.payloads[i], static_cast<std::uint8_t>(i));
            const auto frame = protocol::FrameCodec::encode(payload);
            expected.insert(expected.end(), frame.begin(), frame.end());
            total += frame.size();
            queue.push(OutgoingFrame::lengthPrefixed(payload));
        }
        EXPECT_EQ(queue.queuedBytes(), total);
        EXPECT_EQ(queue.waitingBytes(), total - (c.payloads[0] + 4));
        EXPECT_TRUE(queue.writing());
        // One completion at a time: after each, the count is what the stream has yet to take.
        while (io.run_one() > 0) {
            EXPECT_EQ(queue.queuedBytes() + stream.received.size(), total);
            EXPECT_LE(queue.waitingBytes(), queue.queuedBytes());
        }
        EXPECT_EQ(stream.received, expected);
        EXPECT_EQ(queue.queuedBytes(), 0u);
        EXPECT_EQ(queue.waitingBytes(), 0u);
        std::vector<std::size_t> frameSizes;
        for (std::size_t payload : c.payloads) frameSizes.push_back(payload + 4);
        EXPECT_EQ(written, frameSizes);
        EXPECT_FALSE(queue.writing());
    }
}

TEST(FrameWriteQueueTest, SharedFramesGoAsTheyAreAndDroppingKeepsTheFrameInFlightWhole) {
    asio::io_context io;
    PartialStream stream(io, 3);
    FrameWriteQueue<PartialStream> queue(stream,
                                         [](const boost::system::error_code&, std::size_t) {});
    auto owner = std::make_shared<int>(0);
    queue.setOwner(owner);
    const auto first = std::make_shared<const Bytes>(payloadOf(10, 1));
    queue.push(OutgoingFrame::shared(first));
    queue.push(OutgoingFrame::shared(std::make_shared<const Bytes>(payloadOf(50, 2))));
    queue.push(OutgoingFrame::shared(std::make_shared<const Bytes>(payloadOf(60, 3))));
    EXPECT_EQ(queue.waitingFrames(), 2u);
    EXPECT_EQ(queue.waitingBytes(), 110u);
    io.run_one();
    queue.dropWaiting();
    EXPECT_EQ(queue.waitingBytes(), 0u);
    EXPECT_EQ(queue.queuedBytes(), 10u - 3u);
    io.run();
    EXPECT_EQ(stream.received, *first);
}

TEST(FrameWriteQueueTest, AFailedWriteEndsWritingAndIsReportedOnce) {
    asio::io_context io;
    PartialStream stream(io, 4);
    std::vector<boost::system::error_code> reported;
    FrameWriteQueue<PartialStream> queue(
        stream, [&](const boost::system::error_code& ec, std::size_t size) {
            reported.push_back(ec);
            EXPECT_EQ(size, 0u);
        });
    auto owner = std::make_shared<int>(0);
    queue.setOwner(owner);
    queue.push(OutgoingFrame::lengthPrefixed(payloadOf(100, 0)));
    queue.push(OutgoingFrame::lengthPrefixed(payloadOf(100, 1)));
    stream.failure = asio::error::broken_pipe;
    io.run();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], asio::error::broken_pipe);
    EXPECT_FALSE(queue.writing());
    EXPECT_EQ(queue.waitingBytes(), 0u);
    queue.push(OutgoingFrame::lengthPrefixed(payloadOf(1, 0)));  // taken no more
    EXPECT_EQ(queue.waitingBytes(), 0u);
    EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace harrowlin::agent
