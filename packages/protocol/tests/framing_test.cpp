/*
 * Tests length-prefixed framing, in which FrameCodec::encode puts a 4-byte big-endian payload
 * length before the payload bytes. FrameDecoder::push takes chunks of any size, keeps incomplete
 * input and returns the completed payloads in stream order. Splits at every offset and one-byte
 * pushes must give the same frames. With a cap, a frame announcing a longer length sets oversized,
 * empties the buffer and stops all later output; without a cap, any announced length is awaited.
 */
#include "harrowlin/protocol/framing.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <stdexcept>

namespace harrowlin::protocol {
namespace {

// Joins byte vectors in order, used to build streams that hold several frames or a frame plus a
// partial one.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An empty payload gives only the zero prefix. A 300-byte payload gives the prefix 00 00 01 2C,
// since 300 = 0x012C, followed by the payload unchanged.
TEST(FrameCodecTest, WritesABigEndianLengthBeforeThePayload) {
    EXPECT_EQ(FrameCodec::encode({}), (Bytes{0, 0, 0, 0}));
    const Bytes frame = FrameCodec::encode(Bytes(300, 0x55));
    ASSERT_EQ(frame.size(), 304u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), Bytes(300, 0x55));
}

TEST(FrameCodecTest, RefusesAPayloadItsLengthFieldCannotHold) {
    // Address space only: the pages are never touched, because the length is checked first.
    const std::size_t size = 0x100000000ULL;
    // MAP_NORESERVE with read-only access reserves 4 GiB without committing memory, which works
    // only because encode throws before reading any of it.
    void* memory =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    EXPECT_THROW((void)FrameCodec::encode({static_cast<const std::uint8_t*>(memory), size}),
                 std::length_error);
    munmap(memory, size);
    // The same bound for a writer that keeps the payload apart from its prefix.
    EXPECT_EQ(FrameCodec::header(FrameCodec::maxPayloadLength),
              (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
    // header must refuse the same over-long length that encode refuses, with std::length_error.
    EXPECT_THROW((void)FrameCodec::header(size), std::length_error);
}

TEST(FrameDecoderTest, FramesComeOutWhole) {
    FrameDecoder decoder;
    // A zero-length frame produces one empty payload rather than nothing.
    EXPECT_EQ(decoder.push(Bytes{0, 0, 0, 0}), std::vector<Bytes>{Bytes{}});

    // 00 00 00 05 and five bytes, pushed as 2, 3 and 4 bytes.
    EXPECT_TRUE(decoder.push(Bytes{0, 0}).empty());
    EXPECT_TRUE(decoder.push(Bytes{0, 5, 'a'}).empty());
    EXPECT_EQ(decoder.push(Bytes{'b', 'c', 'd', 'e'}),
              (std::vector<Bytes>{Bytes{'a', 'b', 'c', 'd', 'e'}}));
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
}

TEST(FrameDecoderTest, SeveralFramesInOnePushComeOutInOrder) {
    FrameDecoder decoder;
    const Bytes stream = concat({FrameCodec::encode(Bytes{'1'}), FrameCodec::encode(Bytes{}),
                                 FrameCodec::encode(Bytes{'3', '3'}), Bytes{0, 0, 0}});
    EXPECT_EQ(decoder.push(stream), (std::vector<Bytes>{{'1'}, {}, {'3', '3'}}));
    EXPECT_EQ(decoder.bufferedByteCount(), 3u);
    // The byte 1 completes the prefix 00 00 00 01, so 'z' forms a one-byte frame.
    EXPECT_EQ(decoder.push(Bytes{1, 'z'}), std::vector<Bytes>{Bytes{'z'}});
}

TEST(FrameDecoderTest, EverySplitPointYieldsTheSameFrames) {
    const std::vector<Bytes> payloads = {Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{}, Bytes(70, 0xA5)};
    Bytes stream;
    for (const Bytes& payload : payloads) {
        const Bytes frame = FrameCodec::encode(payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Split 0 and split stream.size() put the whole stream in one push, with an empty push on the
    // other side.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        FrameDecoder decoder;
        std::vector<Bytes> frames = decoder.push({stream.data(), split});
        for (Bytes& frame : decoder.push({stream.data() + split, stream.size() - split})) {
            frames.push_back(std::move(frame));
        }
        EXPECT_EQ(frames, payloads) << "split at " << split;
    }
    // And one byte at a time.
    FrameDecoder decoder;
    std::vector<Bytes> frames;
    for (const std::uint8_t byte : stream) {
        for (Bytes& frame : decoder.push(Bytes{byte})) frames.push_back(std::move(frame));
    }
    EXPECT_EQ(frames, payloads);
}

TEST(FrameDecoderTest, WithoutACapAHugeAnnouncementIsAwaited) {
    FrameDecoder decoder;
    // The prefix announces 0xFFFFFFFF bytes; with no cap the decoder just keeps all seven bytes
    // and waits.
    EXPECT_TRUE(decoder.push(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}).empty());
    EXPECT_EQ(decoder.bufferedByteCount(), 7u);
    EXPECT_FALSE(decoder.oversized());
}

TEST(FrameDecoderTest, AFrameOverTheCapIsRefusedNotBuffered) {
    // A cap of 16: a 16-byte frame still passes, and the following prefix announcing 17 trips the
    // limit.
    FrameDecoder decoder(16);
    const Bytes stream = concat({FrameCodec::encode(Bytes(16, 'a')), Bytes{0, 0, 0, 17, 'b'}});
    EXPECT_EQ(decoder.push(stream), std::vector<Bytes>{Bytes(16, 'a')});
    EXPECT_TRUE(decoder.oversized());
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    // Once oversized, a valid frame is neither returned nor buffered, so the decoder must be
    // replaced to read further.
    EXPECT_TRUE(decoder.push(FrameCodec::encode(Bytes{'c'})).empty());
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
}

}  // namespace
}  // namespace harrowlin::protocol
