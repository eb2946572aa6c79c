/*
 * Tests MediaFrameCodec and MediaFrameDecoder, which carry screen frames as records made of a
 * 4-byte big-endian meta length, the JSON meta from encodeScreenFrameMeta, a 4-byte payload length
 * and the payload. The decoder takes chunks of any size, keeps partial records and returns each
 * frame on the push that completes its record. A record whose meta fails to decode is skipped, and
 * the records after it still come through. Exceeding the separate meta or payload caps sets
 * oversized, empties the buffer and stops all further output.
 */
#include "harrowlin/protocol/media_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "harrowlin/protocol/envelope.h"

namespace harrowlin::protocol {
namespace {

// Only frame 0 is a keyframe, byteCount equals the payload size and the timestamp is 1000 plus the
// frame ID, so frames built from the same arguments compare equal.
MediaFrame sampleFrame(std::uint64_t frameID, Bytes payload) {
    const auto byteCount = static_cast<std::int64_t>(payload.size());
    return {{frameID, 1920, 1080, VideoCodec::h264, frameID == 0, byteCount, 1000 + frameID},
            std::move(payload)};
}

// Writes the low 32 bits of length big-endian; higher bits are dropped.
void appendLength(Bytes& out, std::size_t length) {
    for (const int shift : {24, 16, 8, 0})
        out.push_back(static_cast<std::uint8_t>(length >> shift));
}

// A record whose meta is the given text.
Bytes rawRecord(const std::string& meta, const Bytes& payload) {
    Bytes record;
    appendLength(record, meta.size());
    record.insert(record.end(), meta.begin(), meta.end());
    appendLength(record, payload.size());
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(MediaFrameTest, RecordLayoutIsMetaThenPayloadEachWithItsLength) {
    const MediaFrame frame = sampleFrame(3, {0, 0, 0, 1, 0x65});
    const Bytes meta = encodeScreenFrameMeta(frame.meta);
    const Bytes record = MediaFrameCodec::encode(frame);
    // The 8 bytes are the two 4-byte length fields.
    ASSERT_EQ(record.size(), 8 + meta.size() + 5);
    // Writing zeros for the top two bytes holds only while the encoded meta is shorter than 65536
    // bytes.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4),
              (Bytes{0, 0, static_cast<std::uint8_t>(meta.size() >> 8),
                     static_cast<std::uint8_t>(meta.size())}));
    EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 4 + meta.size()), meta);
    EXPECT_EQ(Bytes(record.begin() + 4 + meta.size(), record.begin() + 8 + meta.size()),
              (Bytes{0, 0, 0, 5}));
}

TEST(MediaFrameTest, EverySplitPointYieldsTheFrameOnTheCompletingPush) {
    const MediaFrame frame = sampleFrame(0, Bytes(40, 0x11));
    const Bytes record = MediaFrameCodec::encode(frame);
    for (std::size_t split = 0; split <= record.size(); ++split) {
        MediaFrameDecoder decoder;
        const auto first = decoder.push({record.data(), split});
        const auto second = decoder.push({record.data() + split, record.size() - split});
        // With the split at the end, the first push holds the whole record and must yield the
        // frame, leaving the second push empty.
        if (split == record.size()) {
            EXPECT_EQ(first, std::vector<MediaFrame>{frame});
            EXPECT_TRUE(second.empty());
        } else {
            EXPECT_TRUE(first.empty()) << "split at " << split;
            EXPECT_EQ(second, std::vector<MediaFrame>{frame}) << "split at " << split;
        }
        // After the record completes in either push, nothing may be left over.
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    }
}

TEST(MediaFrameTest, SeveralRecordsInOnePushComeOutInOrder) {
    const std::vector<MediaFrame> frames = {sampleFrame(0, {1, 2, 3}), sampleFrame(1, {}),
                                            sampleFrame(2, Bytes(1000, 9))};
    // The first 6 bytes of next are its 4-byte meta length and two meta bytes, left buffered until
    // the rest arrives.
    const Bytes next = MediaFrameCodec::encode(sampleFrame(3, {7}));
    const Bytes stream =
        concat({MediaFrameCodec::encode(frames[0]), MediaFrameCodec::encode(frames[1]),
                MediaFrameCodec::encode(frames[2]), Bytes(next.begin(), next.begin() + 6)});
    MediaFrameDecoder decoder;
    EXPECT_EQ(decoder.push(stream), frames);
    EXPECT_EQ(decoder.bufferedByteCount(), 6u);
    EXPECT_EQ(decoder.push({next.data() + 6, next.size() - 6}),
              std::vector<MediaFrame>{sampleFrame(3, {7})});
}

TEST(MediaFrameTest, ARecordWithAnUndecodableMetaIsSkippedWhole) {
    const MediaFrame good = sampleFrame(5, {0xAA, 0xBB});
    // These are text that is not JSON, a meta missing presentationTimeMillis, an unknown codec,
    // and an empty meta.
    const std::vector<std::string> badMetas = {
        "not json",
        R"({"frameID":1,"width":1,"height":1,"codec":"h264","isKeyframe":true,"byteCount":2})",
        R"({"frameID":1,"width":1,"height":1,"codec":"vp9","isKeyframe":true,"byteCount":2,"presentationTimeMillis":0})",
        "",
    };
    for (const std::string& meta : badMetas) {
        SCOPED_TRACE(meta);
        // The bad record's meta and payload lengths are still valid, so the decoder can skip
        // exactly that record and decode the good one after it.
        const Bytes stream = concat({rawRecord(meta, {1, 2, 3, 4}), MediaFrameCodec::encode(good)});
        for (std::size_t split = 0; split <= stream.size(); ++split) {
            MediaFrameDecoder decoder;
            auto frames = decoder.push({stream.data(), split});
            for (auto& frame : decoder.push({stream.data() + split, stream.size() - split})) {
                frames.push_back(std::move(frame));
            }
            EXPECT_EQ(frames, std::vector<MediaFrame>{good}) << "split at " << split;
            // A skipped record leaves no bytes behind, at any split.
            EXPECT_EQ(decoder.bufferedByteCount(), 0u);
        }
    }
}

TEST(MediaFrameTest, ARecordOverACapIsRefusedNotBuffered) {
    const MediaFrame good = sampleFrame(1, Bytes(32, 0x41));
    const Bytes meta = encodeScreenFrameMeta(good.meta);
    // The caps equal the good record's meta length and its 32-byte payload, so a record at its
    // caps passes and one byte more does not.
    const auto metaCap = static_cast<std::uint32_t>(meta.size());
    struct Case {
        std::string what;
        Bytes after;  // what follows a good record
        bool oversized;
    };
    Bytes longMeta;
    // Only the length field is written: a meta length one over the cap is refused before any meta
    // bytes arrive.
    appendLength(longMeta, metaCap + 1);
    Bytes longPayload;
    appendLength(longPayload, meta.size());
    longPayload.insert(longPayload.end(), meta.begin(), meta.end());
    // A valid meta followed by a payload length of 33, one over the 32-byte cap.
    appendLength(longPayload, 33);
    const std::vector<Case> cases = {
        {"both at their caps", MediaFrameCodec::encode(good), false},
        {"meta one byte over, known from its length alone", longMeta, true},
        {"payload one byte over", longPayload, true},
        {"payload length not yet complete", Bytes(longPayload.begin(), longPayload.end() - 1),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = concat({MediaFrameCodec::encode(good), c.after});
        MediaFrameDecoder decoder(metaCap, 32);
        auto frames = decoder.push(stream);
        EXPECT_EQ(frames.front(), good);
        EXPECT_EQ(decoder.oversized(), c.oversized);
        if (c.oversized) {
            EXPECT_EQ(frames.size(), 1u);
            EXPECT_EQ(decoder.bufferedByteCount(), 0u);
            // Nothing after it is read: the stream cannot be followed past that record.
            EXPECT_TRUE(decoder.push(MediaFrameCodec::encode(good)).empty());
            EXPECT_EQ(decoder.bufferedByteCount(), 0u);
        }
    }
}

TEST(MediaFrameTest, HugeAnnouncedLengthsAreAwaited) {
    MediaFrameDecoder decoder;
    // A meta length of 0xFFFFFFFF with no cap, so the five bytes are kept and nothing is returned.
    EXPECT_TRUE(decoder.push(Bytes{0xFF, 0xFF, 0xFF, 0xFF, '{'}).empty());
    EXPECT_EQ(decoder.bufferedByteCount(), 5u);
    MediaFrameDecoder second;
    // A two-byte meta "{}" followed by a payload length of 0xFFFFFFFF: all ten bytes stay buffered
    // while the payload is awaited, even though this meta lacks its required keys.
    EXPECT_TRUE(second.push(Bytes{0, 0, 0, 2, '{', '}', 0xFF, 0xFF, 0xFF, 0xFF}).empty());
    EXPECT_EQ(second.bufferedByteCount(), 10u);
}

}  // namespace
}  // namespace harrowlin::protocol
