// The JSON form of individual bodies: which keys are written, and what is accepted on input.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "harrowlin/protocol/envelope.h"

namespace harrowlin::protocol {
namespace {

// The "data" object that encoding the payload writes.
boost::json::value encodedBody(const Payload& payload) {
    // Wraps the payload in a request envelope with a fixed id, parses the bytes and returns
    // payload.data, so tests compare JSON values and not key order or spacing; at() throws if
    // either key is missing.
    const Bytes json = encodeEnvelope(Envelope::request(payload, MessageID{"x"}));
    return boost::json::parse(std::string(json.begin(), json.end())).at("payload").at("data");
}

// Splices the type and the raw data text into an envelope and returns its decoded payload; the
// data goes in unquoted, so it can be any JSON value, not only an object.
Payload decodedPayload(const std::string& type, const std::string& data) {
    return decodeEnvelope(R"({"version":1,"id":"x","payload":{"type":")" + type + R"(","data":)" +
                          data + "}}")
        .payload;
}

TEST(MessageCodingTest, AbsentOptionalsAreOmittedAndPresentOnesWritten) {
    struct Case {
        Payload payload;
        const char* json;
    };
    // Absent optionals such as a terminal's shell or a click position are left out, while present
    // values are written even when false, zero or empty (down false, offset 0, text "", data "").
    // Byte fields become base64 text: {'h','i'} gives "aGk=" and the nonce {0xFB,0xFF} gives
    // "+/8=", which uses the standard alphabet with padding.
    const std::vector<Case> cases = {
        {Payload::terminalRun({"ls", std::nullopt}), R"({"command":"ls"})"},
        {Payload::terminalOpen({std::nullopt, 80, 24}), R"({"cols":80,"rows":24})"},
        {Payload::inputClick({std::nullopt, MouseButton::right}), R"({"button":"right"})"},
        {Payload::inputMouseButton({Point{0.5, 1}, MouseButton::middle, false}),
         R"({"position":{"x":0.5,"y":1},"button":"middle","down":false})"},
        {Payload::screenCaptureFrame({CaptureMode::startStream, {}, {}, {}, {}}),
         R"({"mode":"startStream"})"},
        {Payload::fileDownload({"/a", 0, std::nullopt}), R"({"path":"/a","offset":0})"},
        {Payload::clipboardContent(ClipboardContent::empty()), R"({"kind":"empty"})"},
        {Payload::clipboardSet(ClipboardContent::fromText("")), R"({"kind":"text","text":""})"},
        {Payload::clipboardSet(ClipboardContent::fromFile("a.txt", {'h', 'i'})),
         R"({"kind":"file","fileName":"a.txt","fileData":"aGk="})"},
        {Payload::fileUpload({"/a", {}, 0, true}),
         R"({"path":"/a","data":"","offset":0,"isFinal":true})"},
        {Payload::terminalOutput({"s", {}}), R"({"sessionId":"s","data":""})"},
        {Payload::fileListResult({"/", {}}), R"({"path":"/","entries":[]})"},
        {Payload::screenListDisplays({}), "{}"},
        {Payload::mediaTicket({}), "{}"},
        {Payload::clipboardGet({}), "{}"},
        {Payload::authChallenge({{0xFB, 0xFF}}), R"({"nonce":"+/8="})"},
    };
    // The message type's raw value labels a failing case, and the expected text is parsed, so two
    // equal values in different key order still match.
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.payload.messageType()));
        EXPECT_EQ(encodedBody(c.payload), boost::json::parse(c.json));
    }
}

TEST(MessageCodingTest, LenientInputsDecode) {
    struct Case {
        const char* type;
        const char* data;
        Payload expected;
    };
    // Decoding accepts more than encoding writes. A body with no fields may be any JSON value (42,
    // [], a string), unknown keys are skipped, and null counts as an absent optional. Fields left
    // out take their defaults, negative exit codes are read, and large values such as 65535 and
    // 4294967295 (the largest 16- and 32-bit unsigned values) keep their value.
    const std::vector<Case> cases = {
        {"ping", R"({"x":1})", Payload::ping({})},
        {"clipboard.get", "42", Payload::clipboardGet({})},
        {"media.ticket", "[]", Payload::mediaTicket({})},
        {"screen.list_displays", R"("anything")", Payload::screenListDisplays({})},
        {"terminal.run", R"({"command":"ls"})", Payload::terminalRun({"ls", std::nullopt})},
        {"terminal.run", R"({"command":"ls","shell":null})",
         Payload::terminalRun({"ls", std::nullopt})},
        {"input.click", R"({"button":"right"})",
         Payload::inputClick({std::nullopt, MouseButton::right})},
        {"input.mouse_move", R"({"position":{"x":1,"y":0}})",
         Payload::inputMouseMove({{1.0, 0.0}})},
        {"input.key", R"({"keyCode":65535,"action":"press"})",
         Payload::inputKey({65535, KeyAction::press})},
        {"screen.capture_frame", R"({"mode":"startStream"})",
         Payload::screenCaptureFrame({CaptureMode::startStream, {}, {}, {}, {}})},
        {"screen.capture_frame", R"({"mode":"single","maxWidth":0,"displayID":4294967295})",
         Payload::screenCaptureFrame({CaptureMode::single, 0, {}, {}, 4294967295u})},
        {"file.download", R"({"path":"/a","offset":0})",
         Payload::fileDownload({"/a", 0, std::nullopt})},
        {"clipboard.set", R"({"kind":"file","fileName":"a"})",
         Payload::clipboardSet({ClipboardContent::Kind::file, {}, {}, "a", {}})},
        {"clipboard.content", R"({"kind":"image","text":"t","unknown":{}})",
         Payload::clipboardContent({ClipboardContent::Kind::image, "t", {}, {}, {}})},
        // A whole number written with a fraction or an exponent is still an integer.
        {"terminal.open", R"({"cols":80.0,"rows":2.4e1})",
         Payload::terminalOpen({std::nullopt, 80, 24})},
        {"terminal.exit", R"({"sessionId":"s","exitCode":-1})", Payload::terminalExit({"s", -1})},
    };
    // The trace shows both the type and the data text, because several cases share a type.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.data);
        EXPECT_EQ(decodedPayload(c.type, c.data), c.expected);
    }
}

// With no total given, the constructor takes the chunk's length: five bytes give totalSize 5, and
// the body writes that value. An explicit 100 is kept even though the chunk holds one byte at
// offset 10.
TEST(MessageCodingTest, DownloadResultTotalSizeDefaultsToTheChunk) {
    const FileDownloadResult whole("/a", {1, 2, 3, 4, 5}, 0, std::nullopt, true);
    EXPECT_EQ(whole.totalSize, 5);
    EXPECT_EQ(encodedBody(Payload::fileDownloadResult(whole)).at("totalSize").as_int64(), 5);
    const FileDownloadResult chunk("/a", {1}, 10, 100, false);
    EXPECT_EQ(chunk.totalSize, 100);
}

// 3'000'000'000 does not fit a 32-bit signed integer, so a file size read through a narrower type
// would change. The frame meta uses the largest 64-bit unsigned value for its id and its time, and
// a double cannot hold that value exactly.
TEST(MessageCodingTest, LargeIntegersKeepTheirValue) {
    const FileEntry entry{"big", "/big", false, 3'000'000'000LL};
    const Payload payload = Payload::fileListResult({"/", {entry}});
    // The encoded body is turned back into text and decoded under the file.list.result type, so
    // encoding and decoding are checked as a pair.
    EXPECT_EQ(decodedPayload("file.list.result", boost::json::serialize(encodedBody(payload))),
              payload);

    const ScreenFrameMeta meta{18446744073709551615ULL, 1, 1, VideoCodec::raw, false, 0,
                               18446744073709551615ULL};
    EXPECT_EQ(decodeScreenFrameMeta(encodeScreenFrameMeta(meta)), meta);
}

// The meta is encoded on its own, without an envelope. An empty object lacks every required key,
// so decoding it must throw DecodingError rather than fill in defaults.
TEST(MessageCodingTest, ScreenFrameMetaUsesItsWireKeys) {
    const ScreenFrameMeta meta{7, 1280, 720, VideoCodec::h264, true, 1000, 123456};
    const Bytes json = encodeScreenFrameMeta(meta);
    EXPECT_EQ(boost::json::parse(std::string(json.begin(), json.end())),
              boost::json::parse(R"({"frameID":7,"width":1280,"height":720,"codec":"h264",
                                     "isKeyframe":true,"byteCount":1000,"presentationTimeMillis":123456})"));
    EXPECT_THROW((void)decodeScreenFrameMeta(Bytes{'{', '}'}), DecodingError);
}

TEST(MessageCodingTest, TextRoundTripsWhateverItHolds) {
    // The pieces cover the characters JSON must escape (quote, backslash, control bytes including
    // NUL), ones it may leave as they are (DEL, slash), and valid UTF-8 of two, three and four
    // bytes.
    const std::string pieces[] = {"plain",
                                  "\"",
                                  "\\",
                                  "\n",
                                  "\t",
                                  "\r",
                                  "\b",
                                  "\f",
                                  std::string(1, '\0'),
                                  "\x01",
                                  "\x1f",
                                  "\x7f",
                                  "/",
                                  "\xC3\xA9",
                                  "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80"};
    // Each piece at every offset of a longer text, so that it lands at every place of the writer's
    // eight-byte blocks.
    for (const std::string& piece : pieces) {
        for (std::size_t offset = 0; offset < 17; ++offset) {
            // The nine trailing 'z' put more than a block of text after every piece, so no piece
            // is checked only at the tail of the text.
            const std::string text = std::string(offset, 'a') + piece + std::string(9, 'z');
            const Payload payload = Payload::inputText({text});
            const Bytes json = encodeEnvelope(Envelope::request(payload, MessageID{"x"}));
            EXPECT_EQ(decodeEnvelope(json).payload, payload) << offset;
        }
    }
    // Reads the string straight from the written JSON, so the escaping must give the same
    // characters back to a standard parser, and not only to this code's own decoder.
    EXPECT_EQ(encodedBody(Payload::inputText({"a\"\\\n\x01"})).at("text").as_string(),
              "a\"\\\n\x01");
}

TEST(MessageCodingTest, InvalidUTF8IsWrittenAsReplacementCharacters) {
    // One three-byte replacement, EF BF BD, is written for each bad byte, not for each bad
    // sequence. The two-byte overlong form gives two, the surrogate three, the four-byte value
    // above U+10FFFF four, and the truncated E2 82 two.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},                                    // Latin-1 byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},                              // cut short
    };
    for (const auto& [written, read] : cases) {
        // The path gains a leading slash, so the replacement is checked in the middle of a string
        // as well as at its start.
        const FileEntry entry{written, "/" + written, false, 0};
        const Bytes json =
            encodeEnvelope(Envelope::request(Payload::fileListResult({"/", {entry}})));
        const auto decoded = decodeEnvelope(json).payload.get<FileListResult>();
        EXPECT_EQ(decoded.entries.at(0).name, read);
        EXPECT_EQ(decoded.entries.at(0).path, "/" + read);
    }
}

}  // namespace
}  // namespace harrowlin::protocol
