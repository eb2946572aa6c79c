// The bytes of a length-prefixed frame as a writer that takes them in pieces sees them.

#include "harrowlin/net/outgoing_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace harrowlin::net {
namespace {

using protocol::Bytes;

// What the remaining buffers of frame hold, joined.
Bytes joined(const OutgoingFrame& frame) {
    Bytes all;
    for (const auto& piece : frame.buffers()) {
        const auto* first = static_cast<const std::uint8_t*>(piece.data());
        all.insert(all.end(), first, first + piece.size());
    }
    return all;
}

TEST(OutgoingFrameTest, PartialWritesLeaveExactlyTheRestOfTheFrame) {
    struct Case {
        std::size_t payloadSize;
        std::vector<std::size_t> writes;  // bytes the socket takes each time
    };
    const std::vector<Case> cases = {
        {0, {4}},           {0, {1, 1, 1, 1}},           {1, {5}},           {1, {3, 2}},
        {1, {4, 1}},        {10, {2, 2, 2, 2, 2, 2, 2}}, {10, {4, 10}},      {10, {5, 9}},
        {300, {1, 299, 4}}, {300, {3, 1, 150, 150}},     {300, {0, 0, 304}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.payloadSize << " bytes");
        Bytes payload(c.payloadSize);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i + 1);
        const Bytes wire = protocol::FrameCodec::encode(payload);
        auto frame = OutgoingFrame::lengthPrefixed(payload);
        EXPECT_EQ(frame.size(), wire.size());
        EXPECT_EQ(joined(frame), wire);
        std::size_t sent = 0;
        for (const std::size_t n : c.writes) {
            frame.consume(n);
            sent += n;
            EXPECT_EQ(frame.size(), wire.size() - sent);
            EXPECT_EQ(joined(frame),
                      Bytes(wire.begin() + static_cast<std::ptrdiff_t>(sent), wire.end()));
        }
        EXPECT_EQ(frame.size(), 0u);
    }
}

// Framed bytes shared by several connections go as they are, and each writer consumes its own.
TEST(OutgoingFrameTest, SharedBytesGoUnchangedAndAreConsumedPerFrame) {
    const auto record = std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5});
    auto first = OutgoingFrame::shared(record);
    const auto second = OutgoingFrame::shared(record);
    first.consume(2);
    EXPECT_EQ(joined(first), (Bytes{3, 4, 5}));
    EXPECT_EQ(joined(second), *record);
    EXPECT_EQ(joined(OutgoingFrame()), Bytes{});
}

}  // namespace
}  // namespace harrowlin::net
