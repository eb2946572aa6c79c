#include "control_frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/framing.h"

namespace harrowlin::agent {
namespace {

using protocol::Bytes;

constexpr std::uint32_t kSmallLimit = 16;
constexpr std::uint32_t kLimit = 1024;

Bytes frame(std::size_t payloadSize) {
    return protocol::FrameCodec::encode(Bytes(payloadSize, 'x'));
}

Bytes header(std::uint32_t announced) {
    const auto bytes = protocol::big_endian::bytesOf(announced);
    return Bytes(bytes.begin(), bytes.end());
}

// Before authentication, a frame announcing more than the small limit is seen as soon as its
// four length bytes have arrived, however the stream is cut into chunks, and not before.
TEST(ControlFrameReaderTest, TheSmallLimitHoldsWhereverTheLengthIsCut) {
    Bytes stream = frame(3);  // a whole frame first
    const std::size_t headerAt = stream.size();
    const Bytes large = header(kSmallLimit + 1);
    stream.insert(stream.end(), large.begin(), large.end());
    stream.push_back('x');  // a first byte of its payload

    for (std::size_t first = 0; first <= stream.size(); ++first) {
        for (std::size_t second = first; second <= stream.size(); ++second) {
            ControlFrameReader reader(kSmallLimit, kLimit);
            std::size_t frames = 0;
            std::size_t pushed = 0;
            for (const std::size_t end : {first, second, stream.size()}) {
                frames += reader.push({stream.data() + pushed, end - pushed}, false).size();
                pushed = end;
                EXPECT_EQ(reader.unfinishedAboveUnauthenticatedLimit(), pushed >= headerAt + 4)
                    << "cut at " << first << " and " << second << ", after " << pushed << " bytes";
            }
            EXPECT_EQ(frames, 1u);
            EXPECT_FALSE(reader.oversized());
        }
    }
}

TEST(ControlFrameReaderTest, LimitsBeforeAndAfterAuthentication) {
    struct Case {
        const char* what;
        std::uint32_t announced;
        bool authenticated;
        bool aboveSmallLimit;
        bool oversized;
    };
    const std::vector<Case> cases = {
        {"at the small limit", kSmallLimit, false, false, false},
        {"above the small limit", kSmallLimit + 1, false, true, false},
        {"above the small limit once authenticated", kSmallLimit + 1, true, false, false},
        {"at the limit", kLimit, true, false, false},
        {"above the limit", kLimit + 1, true, false, true},
        {"above the limit before authentication", kLimit + 1, false, false, true},
    };
    for (const auto& c : cases) {
        ControlFrameReader reader(kSmallLimit, kLimit);
        Bytes stream = frame(2);
        const Bytes next = header(c.announced);
        stream.insert(stream.end(), next.begin(), next.end());
        const auto frames = reader.push(stream, c.authenticated);
        EXPECT_EQ(reader.oversized(), c.oversized) << c.what;
        // An oversized stream gives nothing more, not even the frames before it.
        EXPECT_EQ(frames.size(), c.oversized ? 0u : 1u) << c.what;
        if (!c.authenticated) {
            EXPECT_EQ(reader.unfinishedAboveUnauthenticatedLimit(), c.aboveSmallLimit) << c.what;
        }
    }
}

// Frames go on being cut after a large chunk that left nothing unfinished.
TEST(ControlFrameReaderTest, FramesFollowOneAnotherAcrossChunks) {
    ControlFrameReader reader(kSmallLimit, kLimit);
    Bytes big = frame(kLimit);
    const Bytes small = frame(5);
    EXPECT_EQ(reader.push(big, true).size(), 1u);
    EXPECT_EQ(reader.push({small.data(), 3}, true).size(), 0u);
    const auto rest = reader.push({small.data() + 3, small.size() - 3}, true);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], Bytes(5, 'x'));
}

}  // namespace
}  // namespace harrowlin::agent
