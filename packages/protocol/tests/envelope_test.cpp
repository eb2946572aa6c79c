/*
 * Tests the JSON envelope codec by wrapping payloads in envelopes, encoding them to bytes,
 * decoding them back and comparing the results. Further cases pin exact wire JSON, acceptance of
 * unknown keys and other versions, null as the body of field-less kinds, a nesting bound, and the
 * format of generated identifiers. A table of malformed inputs checks that each DecodingError
 * message names the failing path, down to a key, an array index or a Base64 field. Encoding must
 * refuse non-finite doubles with EncodingError, and finite doubles must read back exactly,
 * including the sign of zero.
 */
#include "harrowlin/protocol/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace harrowlin::protocol {
namespace {

// Copies one char per byte, so UTF-8 sequences and any byte value pass through unchanged into the
// string that boost::json parses.
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Parses the encoder's output so tests compare JSON values instead of exact text; invalid output
// makes boost::json::parse throw, which fails the calling test.
boost::json::value encodedJSON(const Envelope& envelope) {
    return boost::json::parse(text(encodeEnvelope(envelope)));
}

// One payload of every message type, with optional fields present in some and absent in others.
std::vector<Payload> samplePayloads() {
    // Zero, 0xFF, 0x80 and 0x7F are included so the Base64 fields round-trip bytes at both ends
    // and either side of the high bit.
    const Bytes bytes{0x00, 0xFF, 0x10, 0x80, 0x7F};
    // Several values sit at the edge of their fields: 5'000'000'000 needs more than 32 bits, 65535
    // is the largest unsigned 16-bit value, 4294967295 the largest unsigned 32-bit display ID and
    // the frame ID the largest uint64. A codec that narrows any of them fails the round trip.
    // Strings carry UTF-8, quotes and newlines to exercise escaping, and optionals are left empty
    // in some entries and set in others.
    return {
        Payload::fileList({"~/Documents"}),
        Payload::fileListResult(
            {"/tmp",
             {{"a", "/tmp/a", true, 0}, {"big.bin", "/tmp/big.bin", false, 5'000'000'000LL}}}),
        Payload::fileMove({"/tmp/a", "/tmp/b"}),
        Payload::fileRemove({"/tmp/b"}),
        Payload::fileDownload({"/tmp/x", 262144, 262144}),
        Payload::fileDownloadResult(FileDownloadResult("/tmp/x", bytes, 0, 12, false)),
        Payload::fileUpload({"/tmp/y", bytes, 524288, true}),
        Payload::terminalRun({"ls -la", "/bin/bash"}),
        Payload::terminalRunResult({-1, "out\n", "erreur \xC3\xA9\n"}),
        Payload::terminalOpen({std::nullopt, 65535, 24}),
        Payload::terminalOpened({"5F0C7A1E-0000-4000-8000-000000000001"}),
        Payload::terminalInput({"S1", {'l', 's', '\r'}}),
        Payload::terminalOutput({"S1", bytes}),
        Payload::terminalResize({"S1", 120, 40}),
        Payload::terminalClose({"S1"}),
        Payload::terminalExit({"S1", 130}),
        Payload::inputMouseMove({{0.25, 0.11935319286735585}}),
        Payload::inputMouseMoveBy({-3.5, 12}),
        Payload::inputClick({std::nullopt, MouseButton::right}),
        Payload::inputKey({65535, KeyAction::press}),
        Payload::inputText({"h\xC3\xA9llo \"quoted\"\n"}),
        Payload::inputScroll({0, -120.75}),
        Payload::inputDrag({{0, 0}, {1, 1}, MouseButton::middle}),
        Payload::inputMouseButton({Point{0.5, 0.5}, MouseButton::left, true}),
        Payload::screenCaptureFrame(
            {CaptureMode::startStream, 1920, 1080, VideoCodec::hevc, 4294967295u}),
        Payload::screenFrameMeta({std::numeric_limits<std::uint64_t>::max(), 1920, 1080,
                                  VideoCodec::h264, true, 4096, 1'700'000'000'000ULL}),
        Payload::screenListDisplays({}),
        Payload::screenDisplayList(
            {{{1, "Built-in", 2560, 1600, true}, {7, "HDMI-1", 1920, 1080, false}}}),
        Payload::mediaTicket({}),
        Payload::mediaTicketResult({std::string(64, 'a')}),
        Payload::clipboardGet({}),
        Payload::clipboardContent(ClipboardContent::fromImage(bytes)),
        Payload::clipboardSet(ClipboardContent::fromFile("notes.txt", bytes)),
        Payload::authBegin({"device-1"}),
        Payload::authChallenge({Bytes(32, 0xAB)}),
        Payload::authComplete({Bytes(32, 0xCD)}),
        Payload::ping({}),
        Payload::ack({}),
        Payload::error({"bad_request", "file.list: missing required key \"path\""}),
    };
}

// For each sample, the decoded envelope must equal the original and the wire "type" must equal
// rawValue of the payload's type. The covered set then shows whether every message type has a
// sample.
TEST(EnvelopeTest, EveryMessageTypeRoundTrips) {
    std::set<MessageType> covered;
    for (const Payload& payload : samplePayloads()) {
        SCOPED_TRACE(rawValue(payload.messageType()));
        covered.insert(payload.messageType());
        // A response is used so that every round trip also carries a correlationID besides the
        // envelope's own id.
        const Envelope envelope = Envelope::response(MessageID{"REQ"}, payload, MessageID{"ME"});
        const Bytes json = encodeEnvelope(envelope);
        EXPECT_EQ(decodeEnvelope(json), envelope);
        const auto object = boost::json::parse(text(json)).as_object();
        EXPECT_EQ(object.at("payload").at("type").as_string(), rawValue(payload.messageType()));
    }
    // The set holds only distinct types taken from the samples, so a count short of
    // allMessageTypes means some type has no sample.
    EXPECT_EQ(covered.size(), allMessageTypes.size());
}

TEST(EnvelopeTest, MessageTypesHaveTheirWireNames) {
    // Pinning the count at 39 makes adding a message type fail here until this test and
    // samplePayloads are updated.
    ASSERT_EQ(allMessageTypes.size(), 39u);
    EXPECT_EQ(rawValue(MessageType::inputMouseMove), "input.mouse_move");
    EXPECT_EQ(rawValue(MessageType::fileListResult), "file.list.result");
    EXPECT_EQ(rawValue(MessageType::screenListDisplays), "screen.list_displays");
    EXPECT_EQ(rawValue(MessageType::error), "error");
    // Every wire name must map back to its own type, so no two types can share a name.
    for (const MessageType type : allMessageTypes) {
        EXPECT_EQ(fromRawValue<MessageType>(rawValue(type)), type);
    }
    // Lookup is exact: a changed letter case or an underscore in place of a dot gives nullopt, not
    // a near match.
    EXPECT_EQ(fromRawValue<MessageType>("Ping"), std::nullopt);
    EXPECT_EQ(fromRawValue<MessageType>("file_list"), std::nullopt);
}

// A request has version 1, its id and no correlationID. The ack reply's correlationID is the
// request's id.
TEST(EnvelopeTest, PingRequestAndAckReplyHaveTheExactJSON) {
    const Envelope request = Envelope::request(Payload::ping({}), MessageID{"ID"});
    EXPECT_EQ(encodedJSON(request),
              boost::json::parse(R"({"version":1,"id":"ID","payload":{"type":"ping","data":{}}})"));

    const Envelope reply = Envelope::response(request.id, Payload::ack({}), MessageID{"ID2"});
    EXPECT_EQ(encodedJSON(reply),
              boost::json::parse(R"({"version":1,"id":"ID2","correlationID":"ID",
                                                         "payload":{"type":"ack","data":{}}})"));
    // Compact output: no white space outside strings.
    EXPECT_EQ(text(encodeEnvelope(request)).find(' '), std::string::npos);
}

// A missing correlationID and an explicit null decode to equal envelopes, and encoding omits the
// key instead of writing null.
TEST(EnvelopeTest, CorrelationIDAbsentOrNullIsTheSameValue) {
    const Envelope absent =
        decodeEnvelope(R"({"version":1,"id":"A","payload":{"type":"ping","data":{}}})");
    const Envelope null = decodeEnvelope(
        R"({"version":1,"id":"A","correlationID":null,"payload":{"type":"ping","data":{}}})");
    EXPECT_EQ(absent, null);
    EXPECT_EQ(absent.correlationID, std::nullopt);
    EXPECT_FALSE(encodedJSON(null).as_object().contains("correlationID"));
}

// Version 2 is kept as read rather than refused. Unknown keys at the envelope, payload and body
// levels are ignored, so {"x":1} still decodes as an empty ping.
TEST(EnvelopeTest, OtherVersionsAndUnknownKeysAreAccepted) {
    const Envelope envelope = decodeEnvelope(
        R"({"version":2,"extra":[1,2],"id":"x","payload":{"type":"ping","data":{"x":1},"more":true}})");
    EXPECT_EQ(envelope.version, 2);
    EXPECT_EQ(envelope.payload, Payload::ping({}));
}

// A kind without fields takes null as its empty body; the others still need their object.
TEST(EnvelopeTest, NullIsTheEmptyBodyOfKindsWithoutFields) {
    // Each kind here has no fields, and "data":null must decode to the same payload as the samples
    // built from {}.
    for (const auto& [type, payload] : std::vector<std::pair<std::string, Payload>>{
             {"ping", Payload::ping({})},
             {"ack", Payload::ack({})},
             {"clipboard.get", Payload::clipboardGet({})},
             {"media.ticket", Payload::mediaTicket({})},
             {"screen.list_displays", Payload::screenListDisplays({})}}) {
        EXPECT_EQ(decodeEnvelope(R"({"version":1,"id":"x","payload":{"type":")" + type +
                                 R"(","data":null}})")
                      .payload,
                  payload)
            << type;
    }
    // terminal.close requires a sessionId, so a null body is refused rather than treated as empty.
    EXPECT_THROW(
        decodeEnvelope(R"({"version":1,"id":"x","payload":{"type":"terminal.close","data":null}})"),
        DecodingError);
}

// A value under an unknown key may nest deeply; a bound still holds.
TEST(EnvelopeTest, UnknownKeysMayNestDeeplyWithinABound) {
    // Builds depth opening brackets, then depth closing ones, as the value of an unknown key
    // before the payload.
    auto nested = [](std::size_t depth) {
        return R"({"version":1,"id":"x","extra":)" + std::string(depth, '[') +
               std::string(depth, ']') + R"(,"payload":{"type":"ping","data":{}}})";
    };
    // Depths of 100 and 400 must decode, while 100'000 must give DecodingError, so the nesting
    // limit lies between 400 and 100'000.
    EXPECT_EQ(decodeEnvelope(nested(100)).payload, Payload::ping({}));
    EXPECT_EQ(decodeEnvelope(nested(400)).payload, Payload::ping({}));
    EXPECT_THROW(decodeEnvelope(nested(100'000)), DecodingError);
}

// An incoming id in lower case must come back unchanged as the reply's correlationID, not
// normalised to the upper case used by generated ids.
TEST(EnvelopeTest, PeerIdentifiersAreKeptVerbatim) {
    const Envelope request =
        decodeEnvelope(R"({"version":1,"id":"lower-case-id","payload":{"type":"ping","data":{}}})");
    const Envelope reply = Envelope::response(request.id, Payload::ack({}));
    EXPECT_EQ(encodedJSON(reply).at("correlationID").as_string(), "lower-case-id");
}

// 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool isUpperCaseRandomUUID(const std::string& text) {
    // 36 characters, with dashes at offsets 8, 13, 18 and 23 and upper-case hex digits everywhere
    // else.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Offset 14 holds the version digit and offset 19 the variant digit. For example
    // "…-4ABC-9DEF-…" passes, while "…-1ABC-9DEF-…" or "…-4ABC-CDEF-…" fails.
    return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

// Checks 100 generated ids for format and distinctness; a repeat would leave fewer than 100 in the
// set.
TEST(EnvelopeTest, GeneratedIdentifiersAreUpperCaseUUIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const MessageID id = MessageID::generate();
        EXPECT_TRUE(isUpperCaseRandomUUID(id.rawValue)) << id;
        seen.insert(id.rawValue);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// Clipboard set and content share the ClipboardContent body, so payload equality and decoding must
// take the message type into account, not only the stored value.
TEST(EnvelopeTest, PayloadKindsWithTheSameBodyStayApart) {
    const auto content = ClipboardContent::fromText("same");
    EXPECT_NE(Payload::clipboardSet(content), Payload::clipboardContent(content));
    EXPECT_EQ(Payload::clipboardSet(content), Payload::clipboardSet(content));

    const Envelope set = Envelope::request(Payload::clipboardSet(content), MessageID{"1"});
    const Envelope decoded = decodeEnvelope(encodeEnvelope(set));
    EXPECT_EQ(decoded.payload.messageType(), MessageType::clipboardSet);
    // get on the held alternative returns the content. On another alternative, getIf gives nullptr
    // and get throws std::bad_variant_access.
    EXPECT_EQ(decoded.payload.get<ClipboardContent>(), content);
    EXPECT_EQ(decoded.payload.getIf<Ack>(), nullptr);
    EXPECT_THROW((void)decoded.payload.get<Ack>(), std::bad_variant_access);
}

// Decoding failures, each with the part of the message that must name what failed.
struct Failure {
    std::string json;
    // Matched as a substring of what(), so an entry may leave out the leading path, as the
    // unknown-type cases do.
    std::string message;
};

// Splices type and data in verbatim, so data may be any text, including null, an array or invalid
// JSON.
std::string envelopeAround(const std::string& type, const std::string& data) {
    return R"({"version":1,"id":"x","payload":{"type":")" + type + R"(","data":)" + data + "}}";
}

TEST(EnvelopeTest, DecodeFailuresSayWhatFailed) {
    // Paths join levels with ": " and use dots and [index] inside a body, as in "file.list.result:
    // entries[0].isDirectory". A null data for a kind with fields is reported as a missing "data"
    // key at the payload level. The range cases sit one step past each declared width, for example
    // 65536 for 16-bit and 2147483648 for signed 32-bit. Base64 must be padded and canonical, with
    // no whitespace and only the standard alphabet. Terminal bodies spell the key "sessionId", so
    // "sessionID" counts as missing.
    const std::vector<Failure> failures = {
        // Envelope and payload structure.
        {"", "envelope: malformed JSON"},
        {"{", "envelope: malformed JSON"},
        {R"({"version":1,"id":"x","payload":{"type":"ping","data":{}}} x)",
         "envelope: malformed JSON"},
        {"[]", "envelope: expected an object, got an array"},
        {R"({"id":"x","payload":{"type":"ping","data":{}}})",
         R"(envelope: missing required key "version")"},
        {R"({"version":1,"payload":{"type":"ping","data":{}}})",
         R"(envelope: missing required key "id")"},
        {R"({"version":1,"id":7,"payload":{"type":"ping","data":{}}})",
         "envelope: id: expected a string"},
        {R"({"version":1,"id":"x"})", R"(envelope: missing required key "payload")"},
        {R"({"version":1.5,"id":"x","payload":{"type":"ping","data":{}}})",
         "envelope: version: 1.5 is not an integer"},
        {R"({"version":1,"id":"x","payload":{"type":"ping"}})",
         R"(envelope: payload: missing required key "data")"},
        {R"({"version":1,"id":"x","payload":{"type":"file.list","data":null}})",
         R"(envelope: payload: missing required key "data")"},
        {envelopeAround("Ping", "{}"), R"(envelope: payload.type: unknown message type "Ping")"},
        {envelopeAround("file_list", R"({"path":"/"})"), R"(unknown message type "file_list")"},
        {envelopeAround("input.mouse.move", "{}"), "unknown message type"},
        // Bodies: required keys and JSON types.
        {envelopeAround("file.list", "{}"), R"(file.list: missing required key "path")"},
        {envelopeAround("file.list", R"({"path":null})"),
         R"(file.list: missing required key "path")"},
        {envelopeAround("file.list", R"({"path":5})"),
         "file.list: path: expected a string, got an integer"},
        {envelopeAround("file.list", "[]"), "file.list: expected an object, got an array"},
        {envelopeAround("file.list.result", R"({"path":"/"})"),
         R"(file.list.result: missing required key "entries")"},
        {envelopeAround("file.list.result",
                        R"({"path":"/","entries":[{"name":"a","path":"/a","isDirectory":false}]})"),
         R"(file.list.result: entries[0]: missing required key "size")"},
        {envelopeAround(
             "file.list.result",
             R"({"path":"/","entries":[{"name":"a","path":"/a","isDirectory":"no","size":1}]})"),
         "file.list.result: entries[0].isDirectory: expected a boolean, got a string"},
        {envelopeAround("file.download.result", R"({"path":"/a","data":"","offset":0,"eof":true})"),
         R"(file.download.result: missing required key "totalSize")"},
        {envelopeAround("terminal.run.result", R"({"exitCode":1.5,"stdout":"","stderr":""})"),
         "terminal.run.result: exitCode: 1.5 is not an integer"},
        {envelopeAround(
             "screen.frame_meta",
             R"({"frameID":0,"width":1,"height":1,"codec":"h264","isKeyframe":true,"byteCount":0})"),
         R"(screen.frame_meta: missing required key "presentationTimeMillis")"},
        // Integer ranges of the declared widths.
        {envelopeAround("terminal.open", R"({"cols":70000,"rows":24})"),
         "terminal.open: cols: 70000 is out of range for an unsigned 16-bit integer"},
        {envelopeAround("terminal.open", R"({"cols":80,"rows":-1})"),
         "terminal.open: rows: -1 is out of range"},
        {envelopeAround("terminal.resize", R"({"sessionId":"s","cols":65536,"rows":1})"),
         "terminal.resize: cols: 65536 is out of range"},
        {envelopeAround("input.key", R"({"keyCode":65536,"action":"down"})"),
         "input.key: keyCode: 65536 is out of range"},
        {envelopeAround("input.key", R"({"keyCode":-1,"action":"down"})"),
         "input.key: keyCode: -1 is out of range"},
        {envelopeAround("screen.capture_frame", R"({"mode":"startStream","displayID":-1})"),
         "screen.capture_frame: displayID: -1 is out of range for an unsigned 32-bit integer"},
        {envelopeAround("screen.capture_frame", R"({"mode":"startStream","displayID":4294967296})"),
         "screen.capture_frame: displayID: 4294967296 is out of range"},
        {envelopeAround("terminal.exit", R"({"sessionId":"s","exitCode":2147483648})"),
         "terminal.exit: exitCode: 2147483648 is out of range"},
        {envelopeAround("file.download", R"({"path":"/a","offset":9223372036854775808})"),
         "file.download: offset: 9223372036854775808 is out of range"},
        {envelopeAround(
             "screen.frame_meta",
             R"({"frameID":-1,"width":1,"height":1,"codec":"h264","isKeyframe":true,"byteCount":0,"presentationTimeMillis":0})"),
         "screen.frame_meta: frameID: -1 is out of range"},
        // Enumerations.
        {envelopeAround("input.click", R"({"button":"Left"})"),
         R"(input.click: button: unknown value "Left")"},
        {envelopeAround("input.key", R"({"keyCode":0,"action":"Press"})"),
         R"(input.key: action: unknown value "Press")"},
        {envelopeAround("clipboard.set", R"({"kind":"html"})"),
         R"(clipboard.set: kind: unknown value "html")"},
        {envelopeAround("screen.capture_frame", R"({"mode":"start"})"),
         R"(screen.capture_frame: mode: unknown value "start")"},
        {envelopeAround("screen.capture_frame", R"({"mode":"single","codec":"av1"})"),
         R"(screen.capture_frame: codec: unknown value "av1")"},
        {envelopeAround("input.drag", R"({"from":{"x":0,"y":0},"to":{"x":1},"button":"left"})"),
         R"(input.drag: to: missing required key "y")"},
        {envelopeAround("input.mouse_move", R"({"position":{"x":"0.5","y":0}})"),
         "input.mouse_move: position.x: expected a number, got a string"},
        // Base64.
        {envelopeAround("terminal.input", R"({"sessionId":"s","data":"abc"})"),
         "terminal.input: data: invalid Base64"},
        {envelopeAround("terminal.input", R"({"sessionId":"s","data":"YQ"})"),
         "terminal.input: data: invalid Base64"},
        {envelopeAround("terminal.input", R"({"sessionId":"s","data":"YR=="})"),
         "terminal.input: data: invalid Base64"},
        {envelopeAround("terminal.input", R"({"sessionId":"s","data":"Y=Q="})"),
         "terminal.input: data: invalid Base64"},
        {envelopeAround("terminal.input", R"({"sessionId":"s","data":"YQ==\n"})"),
         "terminal.input: data: invalid Base64"},
        {envelopeAround("terminal.input", R"({"sessionId":"s","data":"-_-_"})"),
         "terminal.input: data: invalid Base64"},
        {envelopeAround("auth.complete", R"({"mac":[1,2]})"),
         "auth.complete: mac: expected a Base64 string, got an array"},
        // The session key ends in a lower-case "d".
        {envelopeAround("terminal.opened", R"({"sessionID":"s"})"),
         R"(terminal.opened: missing required key "sessionId")"},
        {envelopeAround("terminal.input", R"({"sessionID":"s","data":""})"),
         R"(terminal.input: missing required key "sessionId")"},
        {envelopeAround("terminal.output", R"({"sessionID":"s","data":""})"),
         R"(terminal.output: missing required key "sessionId")"},
        {envelopeAround("terminal.resize", R"({"sessionID":"s","cols":1,"rows":1})"),
         R"(terminal.resize: missing required key "sessionId")"},
        {envelopeAround("terminal.close", R"({"sessionID":"s"})"),
         R"(terminal.close: missing required key "sessionId")"},
        {envelopeAround("terminal.exit", R"({"sessionID":"s","exitCode":0})"),
         R"(terminal.exit: missing required key "sessionId")"},
    };
    // Each input must throw DecodingError. Decoding without a throw is reported through
    // ADD_FAILURE, and any other exception type escapes the loop and fails the test.
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.json);
        try {
            (void)decodeEnvelope(failure.json);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_THAT(error.what(), testing::HasSubstr(failure.message));
        }
    }
}

// Body-level failures carry no "envelope:" prefix; the whole what() text is the kind, then the
// path and problem.
TEST(EnvelopeTest, MissingRequiredKeyMessageIsExact) {
    try {
        (void)decodeEnvelope(envelopeAround("file.list", "{}"));
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_STREQ(error.what(), R"(file.list: missing required key "path")");
    }
}

// JSON has no NaN or infinity, so each non-finite value must give EncodingError, whether it sits
// in a top-level field or inside a nested point.
TEST(EnvelopeTest, NonFiniteNumbersFailToEncode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Payload> payloads = {
        Payload::inputMouseMove({{nan, 0}}),
        Payload::inputScroll({0, -inf}),
        Payload::inputDrag({{0, 0}, {inf, 0}, MouseButton::left}),
        Payload::inputMouseMoveBy({nan, nan}),
    };
    for (const Payload& payload : payloads) {
        EXPECT_THROW((void)encodeEnvelope(Envelope::request(payload)), EncodingError);
    }
    try {
        (void)encodeEnvelope(Envelope::request(Payload::inputMouseMove({{nan, 0}})));
    } catch (const EncodingError& error) {
        // The message names the kind and the dotted path of the bad field.
        EXPECT_THAT(error.what(), testing::HasSubstr("input.mouse_move: position.x"));
    }
}

// The list covers values that need 17 significant digits, extreme exponents, the largest and
// smallest positive doubles, negative zero and 1e21. Each one is sent as deltaX and its negation
// as deltaY.
TEST(EnvelopeTest, DoublesReadBackExactly) {
    const std::vector<double> values = {0.1,
                                        0.11935319286735585,
                                        1.0 / 3.0,
                                        -2.5e-8,
                                        1.3927926388013963e-143,
                                        1.7161392603081718e+277,
                                        std::numeric_limits<double>::max(),
                                        std::numeric_limits<double>::denorm_min(),
                                        -0.0,
                                        1e21};
    for (const double value : values) {
        SCOPED_TRACE(value);
        const Envelope envelope = Envelope::request(Payload::inputScroll({value, -value}));
        const Envelope decoded = decodeEnvelope(encodeEnvelope(envelope));
        const auto& scroll = decoded.payload.get<ScrollCommand>();
        // Needed because -0.0 == 0.0, so the equality check below alone would miss a lost sign.
        EXPECT_EQ(std::signbit(scroll.deltaX), std::signbit(value));
        EXPECT_EQ(scroll.deltaX, value);
        EXPECT_EQ(scroll.deltaY, -value);
    }
}

}  // namespace
}  // namespace harrowlin::protocol
