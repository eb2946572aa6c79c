// JSON coding of envelopes, payloads and every message body.

#include <boost/json/monotonic_resource.hpp>
#include <type_traits>

#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/json_coding.h"

namespace harrowlin::protocol {
namespace json {

// Bodies without fields: written as {}, and whatever stands in their place is accepted unread.
template <class T>
struct EmptyBodyCoder {
    // Writes an object with no keys, so each empty kind goes on the wire as {}.
    static void encode(const T&, JsonWriter& out, const Location&) {
        out.beginObject();
        out.endObject();
    }
    // Ignores the JSON entirely and returns a default-constructed body. An array, a number or an
    // object with keys in the body's place decodes the same as {}.
    static T decode(const boost::json::value&, const Location&) { return T{}; }
};

// Deriving from EmptyBodyCoder is exactly what hasEmptyBody tests. So each kind specialized this
// way also accepts a null "data" when a payload is decoded.
template <>
struct Coder<Ack> : EmptyBodyCoder<Ack> {};
template <>
struct Coder<PingRequest> : EmptyBodyCoder<PingRequest> {};
template <>
struct Coder<ClipboardGetRequest> : EmptyBodyCoder<ClipboardGetRequest> {};
template <>
struct Coder<MediaTicketRequest> : EmptyBodyCoder<MediaTicketRequest> {};
template <>
struct Coder<ScreenListDisplaysRequest> : EmptyBodyCoder<ScreenListDisplaysRequest> {};

// Each field entry pairs a JSON key with the member it carries. The key strings are the wire
// names, so renaming one changes the format both sides must share.
template <>
struct JsonFields<ProtocolError> {
    static constexpr auto list = std::make_tuple(field("code", &ProtocolError::code),
                                                 field("message", &ProtocolError::message));
};

// Authentication.

template <>
struct JsonFields<AuthBegin> {
    static constexpr auto list = std::make_tuple(field("deviceID", &AuthBegin::deviceID));
};
template <>
struct JsonFields<AuthChallenge> {
    static constexpr auto list = std::make_tuple(field("nonce", &AuthChallenge::nonce));
};
template <>
struct JsonFields<AuthComplete> {
    static constexpr auto list = std::make_tuple(field("mac", &AuthComplete::mac));
};

// Files.

template <>
struct JsonFields<FileEntry> {
    static constexpr auto list = std::make_tuple(
        field("name", &FileEntry::name), field("path", &FileEntry::path),
        field("isDirectory", &FileEntry::isDirectory), field("size", &FileEntry::size));
};
template <>
struct JsonFields<FileListRequest> {
    static constexpr auto list = std::make_tuple(field("path", &FileListRequest::path));
};
template <>
struct JsonFields<FileListResult> {
    static constexpr auto list = std::make_tuple(field("path", &FileListResult::path),
                                                 field("entries", &FileListResult::entries));
};
template <>
struct JsonFields<FileMoveRequest> {
    static constexpr auto list =
        std::make_tuple(field("source", &FileMoveRequest::source),
                        field("destination", &FileMoveRequest::destination));
};
template <>
struct JsonFields<FileRemoveRequest> {
    static constexpr auto list = std::make_tuple(field("path", &FileRemoveRequest::path));
};
template <>
struct JsonFields<FileDownloadRequest> {
    static constexpr auto list = std::make_tuple(field("path", &FileDownloadRequest::path),
                                                 field("offset", &FileDownloadRequest::offset),
                                                 field("length", &FileDownloadRequest::length));
};
template <>
struct JsonFields<FileDownloadResult> {
    static constexpr auto list = std::make_tuple(
        field("path", &FileDownloadResult::path), field("data", &FileDownloadResult::data),
        field("offset", &FileDownloadResult::offset),
        field("totalSize", &FileDownloadResult::totalSize), field("eof", &FileDownloadResult::eof));
};
template <>
struct JsonFields<FileUploadRequest> {
    static constexpr auto list = std::make_tuple(
        field("path", &FileUploadRequest::path), field("data", &FileUploadRequest::data),
        field("offset", &FileUploadRequest::offset), field("isFinal", &FileUploadRequest::isFinal));
};

// Terminals.

template <>
struct JsonFields<TerminalRunRequest> {
    static constexpr auto list = std::make_tuple(field("command", &TerminalRunRequest::command),
                                                 field("shell", &TerminalRunRequest::shell));
};
template <>
struct JsonFields<TerminalRunResult> {
    static constexpr auto list = std::make_tuple(field("exitCode", &TerminalRunResult::exitCode),
                                                 field("stdout", &TerminalRunResult::stdout),
                                                 field("stderr", &TerminalRunResult::stderr));
};
template <>
struct JsonFields<TerminalOpenRequest> {
    static constexpr auto list = std::make_tuple(field("shell", &TerminalOpenRequest::shell),
                                                 field("cols", &TerminalOpenRequest::cols),
                                                 field("rows", &TerminalOpenRequest::rows));
};
template <>
struct JsonFields<TerminalOpened> {
    static constexpr auto list = std::make_tuple(field("sessionId", &TerminalOpened::sessionId));
};
template <>
struct JsonFields<TerminalInput> {
    static constexpr auto list = std::make_tuple(field("sessionId", &TerminalInput::sessionId),
                                                 field("data", &TerminalInput::data));
};
template <>
struct JsonFields<TerminalOutput> {
    static constexpr auto list = std::make_tuple(field("sessionId", &TerminalOutput::sessionId),
                                                 field("data", &TerminalOutput::data));
};
template <>
struct JsonFields<TerminalResize> {
    static constexpr auto list =
        std::make_tuple(field("sessionId", &TerminalResize::sessionId),
                        field("cols", &TerminalResize::cols), field("rows", &TerminalResize::rows));
};
template <>
struct JsonFields<TerminalCloseRequest> {
    static constexpr auto list =
        std::make_tuple(field("sessionId", &TerminalCloseRequest::sessionId));
};
template <>
struct JsonFields<TerminalExit> {
    static constexpr auto list = std::make_tuple(field("sessionId", &TerminalExit::sessionId),
                                                 field("exitCode", &TerminalExit::exitCode));
};

// Input.

template <>
struct JsonFields<Point> {
    static constexpr auto list = std::make_tuple(field("x", &Point::x), field("y", &Point::y));
};
template <>
struct JsonFields<MouseMoveCommand> {
    static constexpr auto list = std::make_tuple(field("position", &MouseMoveCommand::position));
};
template <>
struct JsonFields<MouseMoveByCommand> {
    static constexpr auto list = std::make_tuple(field("deltaX", &MouseMoveByCommand::deltaX),
                                                 field("deltaY", &MouseMoveByCommand::deltaY));
};
template <>
struct JsonFields<MouseClickCommand> {
    static constexpr auto list = std::make_tuple(field("position", &MouseClickCommand::position),
                                                 field("button", &MouseClickCommand::button));
};
template <>
struct JsonFields<MouseButtonCommand> {
    static constexpr auto list = std::make_tuple(field("position", &MouseButtonCommand::position),
                                                 field("button", &MouseButtonCommand::button),
                                                 field("down", &MouseButtonCommand::down));
};
template <>
struct JsonFields<KeyCommand> {
    static constexpr auto list = std::make_tuple(field("keyCode", &KeyCommand::keyCode),
                                                 field("action", &KeyCommand::action));
};
template <>
struct JsonFields<TypeTextCommand> {
    static constexpr auto list = std::make_tuple(field("text", &TypeTextCommand::text));
};
template <>
struct JsonFields<ScrollCommand> {
    static constexpr auto list = std::make_tuple(field("deltaX", &ScrollCommand::deltaX),
                                                 field("deltaY", &ScrollCommand::deltaY));
};
template <>
struct JsonFields<DragCommand> {
    static constexpr auto list =
        std::make_tuple(field("from", &DragCommand::from), field("to", &DragCommand::to),
                        field("button", &DragCommand::button));
};

// Clipboard.

template <>
struct JsonFields<ClipboardContent> {
    static constexpr auto list = std::make_tuple(field("kind", &ClipboardContent::kind),
                                                 field("text", &ClipboardContent::text),
                                                 field("imageData", &ClipboardContent::imageData),
                                                 field("fileName", &ClipboardContent::fileName),
                                                 field("fileData", &ClipboardContent::fileData));
};

// Screen and media tickets.

template <>
struct JsonFields<CaptureFrameRequest> {
    static constexpr auto list =
        std::make_tuple(field("mode", &CaptureFrameRequest::mode),
                        field("maxWidth", &CaptureFrameRequest::maxWidth),
                        field("maxHeight", &CaptureFrameRequest::maxHeight),
                        field("codec", &CaptureFrameRequest::codec),
                        field("displayID", &CaptureFrameRequest::displayID));
};
template <>
struct JsonFields<DisplayInfo> {
    static constexpr auto list =
        std::make_tuple(field("id", &DisplayInfo::id), field("name", &DisplayInfo::name),
                        field("width", &DisplayInfo::width), field("height", &DisplayInfo::height),
                        field("isMain", &DisplayInfo::isMain));
};
template <>
struct JsonFields<DisplayListResult> {
    static constexpr auto list = std::make_tuple(field("displays", &DisplayListResult::displays));
};
template <>
struct JsonFields<ScreenFrameMeta> {
    static constexpr auto list = std::make_tuple(
        field("frameID", &ScreenFrameMeta::frameID), field("width", &ScreenFrameMeta::width),
        field("height", &ScreenFrameMeta::height), field("codec", &ScreenFrameMeta::codec),
        field("isKeyframe", &ScreenFrameMeta::isKeyframe),
        field("byteCount", &ScreenFrameMeta::byteCount),
        field("presentationTimeMillis", &ScreenFrameMeta::presentationTimeMillis));
};
template <>
struct JsonFields<MediaTicketResult> {
    static constexpr auto list = std::make_tuple(field("token", &MediaTicketResult::token));
};

// Whether the kind's body has no fields.
bool hasEmptyBody(MessageType type) {
    // Expands to one case per kind listed in HARROWLIN_MESSAGE_TYPES. Each case is a compile-time
    // test of whether that kind's Coder derives from EmptyBodyCoder; Ack, for instance, gives
    // true.
    switch (type) {
#define HARROWLIN_X(name, wire, BodyType) \
    case MessageType::name:               \
        return std::is_base_of_v<EmptyBodyCoder<BodyType>, Coder<BodyType>>;
        HARROWLIN_MESSAGE_TYPES(HARROWLIN_X)
#undef HARROWLIN_X
    }
    // Reached only for a value outside the listed enumerators, which is treated as a kind with
    // fields.
    return false;
}

// The payload: {"type": wire name, "data": body}.
template <>
struct Coder<Payload> {
    // Body failures are reported under the message type, like decoding failures.
    static void encode(const Payload& payload, JsonWriter& out, const Location&) {
        // The kind's wire name goes under "type" and the body under "data", in that order.
        const std::string_view type = rawValue(payload.messageType());
        out.beginObject();
        out.key("type");
        out.string(type);
        out.key("data");
        const Location bodyAt(type);
        // std::visit hands encodeValue whichever alternative the payload holds, so each body type
        // goes through its own Coder.
        std::visit([&](const auto& body) { encodeValue(body, out, bodyAt); }, payload.body());
        out.endObject();
    }

    static Payload decode(const boost::json::value& in, const Location& at) {
        // Checks run in a fixed order: the object, then "type" (present, a string, a known name),
        // then "data". The type must be resolved first because whether a null "data" is allowed
        // depends on the kind.
        const auto& object = requireObject(in, at);
        const boost::json::value* typeValue = object.if_contains("type");
        // An absent "type" and an explicit null are reported alike, as a missing key.
        if (!typeValue || typeValue->is_null()) failMissingKey(at, "type");
        const Location typeAt(at, "type");
        const auto* typeText = typeValue->if_string();
        if (!typeText) {
            // The message names the JSON kind that was found instead, such as a number or an
            // array.
            typeAt.failDecoding("expected a string, got " + std::string(kindName(*typeValue)));
        }
        const std::string_view wireName(typeText->data(), typeText->size());
        // The wire name is matched against MessageType's raw values. Text with no match, such as a
        // misspelled name, fails here with the name quoted.
        const auto type = fromRawValue<MessageType>(wireName);
        if (!type) typeAt.failDecoding("unknown message type \"" + std::string(wireName) + "\"");

        // "data" is required for every kind, the empty ones included; a kind without fields
        // also takes null as its empty body.
        const boost::json::value* data = object.if_contains("data");
        // For instance, a null "data" under a field-less kind decodes to its default body. The
        // same object under any other kind fails exactly as if "data" were absent.
        if (!data || (data->is_null() && !hasEmptyBody(*type))) failMissingKey(at, "data");

        const Location bodyAt(rawValue(*type));
        // Each case builds the Payload through the kind's named factory from a body decoded as the
        // type the X-macro pairs with it, so kind and body type cannot disagree.
        switch (*type) {
#define HARROWLIN_X(name, wire, BodyType) \
    case MessageType::name:               \
        return Payload::name(decodeValue<BodyType>(*data, bodyAt));
            HARROWLIN_MESSAGE_TYPES(HARROWLIN_X)
#undef HARROWLIN_X
        }
        // Reached only if the type holds a value no case covers; every listed kind returns above.
        typeAt.failDecoding("unknown message type");
    }
};

}  // namespace json

namespace {

// Decoding a message allocates many small pieces that all die together: one arena per call.
constexpr std::size_t kArenaSize = 4096;

}  // namespace

Bytes encodeEnvelope(const Envelope& envelope) {
    Bytes out;
    // Reserving up front avoids the first few reallocations for small envelopes.
    out.reserve(256);
    json::JsonWriter writer(out);
    const json::Location at("envelope");
    writer.beginObject();
    writer.key("version");
    writer.integer(envelope.version);
    writer.key("id");
    writer.string(envelope.id.rawValue);
    // When there is no correlationID, the key is left out rather than written as null.
    // decodeEnvelope reads it as optional, so absence round-trips.
    if (envelope.correlationID) {
        writer.key("correlationID");
        writer.string(envelope.correlationID->rawValue);
    }
    writer.key("payload");
    // The nested location puts payload errors under the envelope's location.
    json::encodeValue(envelope.payload, writer, json::Location(at, "payload"));
    writer.endObject();
    return out;
}

Envelope decodeEnvelope(std::string_view text) {
    // The arena is on this function's stack, so root and every value parsed into it die on return,
    // and the Envelope must own everything it keeps. Once the buffer is used up, boost's
    // monotonic_resource takes further blocks from its upstream allocator, so larger messages
    // still parse.
    unsigned char arena[kArenaSize];
    boost::json::monotonic_resource resource(arena, sizeof arena);
    const boost::json::value root = json::parse(text, "envelope", &resource);
    const json::Location at("envelope");
    const auto& object = json::requireObject(root, at);
    // Fields are read in a fixed order: version, then id, then the optional correlationID, then
    // payload.
    auto version = json::requiredField<std::int64_t>(object, "version", at);
    auto id = json::requiredField<MessageID>(object, "id", at);
    auto correlationID = json::optionalField<MessageID>(object, "correlationID", at);
    auto payload = json::requiredField<Payload>(object, "payload", at);
    return Envelope{version, std::move(id), std::move(correlationID), std::move(payload)};
}

// The bytes are viewed as characters without copying and then decoded exactly as text.
Envelope decodeEnvelope(std::span<const std::uint8_t> json) {
    return decodeEnvelope(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

// Only the frame metadata object is written, with no envelope or type wrapper around it.
Bytes encodeScreenFrameMeta(const ScreenFrameMeta& meta) {
    Bytes out;
    out.reserve(192);
    json::JsonWriter writer(out);
    json::encodeValue(meta, writer, json::Location("screen.frame_meta"));
    return out;
}

ScreenFrameMeta decodeScreenFrameMeta(std::span<const std::uint8_t> json) {
    // A smaller arena than envelopes use, since this object holds only the seven fields in
    // JsonFields<ScreenFrameMeta>. It lives on the stack just as it does in decodeEnvelope.
    unsigned char arena[1024];
    boost::json::monotonic_resource resource(arena, sizeof arena);
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    const boost::json::value root = json::parse(text, "screen.frame_meta", &resource);
    // The root is decoded directly as ScreenFrameMeta, and errors are placed under the same
    // "screen.frame_meta" label that encoding uses.
    return json::decodeValue<ScreenFrameMeta>(root, json::Location("screen.frame_meta"));
}

}  // namespace harrowlin::protocol
