/*
 * One X-macro list defines the control channel's message kinds, and this header expands it into
 * the MessageType enumeration and into the RawValues table that rawValue and fromRawValue search.
 * allMessageTypes is then built from that table. Enumerators and table entries come from the same
 * list in the same order, so enumerator i is table entry i. Adding a line to the list therefore
 * adds the kind everywhere the list is expanded, the Payload factories included. Only expansions
 * that use BodyType need the body headers; this one ignores it.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>

#include "harrowlin/protocol/raw_value.h"

// Every message kind of the control channel: X(caseName, "wire name", BodyType), in declaration
// order. Expanded for the enumeration, its wire names, and the Payload factories.
#define HARROWLIN_MESSAGE_TYPES(X)                                           \
    X(fileList, "file.list", FileListRequest)                                \
    X(fileListResult, "file.list.result", FileListResult)                    \
    X(fileMove, "file.move", FileMoveRequest)                                \
    X(fileRemove, "file.remove", FileRemoveRequest)                          \
    X(fileDownload, "file.download", FileDownloadRequest)                    \
    X(fileDownloadResult, "file.download.result", FileDownloadResult)        \
    X(fileUpload, "file.upload", FileUploadRequest)                          \
    X(terminalRun, "terminal.run", TerminalRunRequest)                       \
    X(terminalRunResult, "terminal.run.result", TerminalRunResult)           \
    X(terminalOpen, "terminal.open", TerminalOpenRequest)                    \
    X(terminalOpened, "terminal.opened", TerminalOpened)                     \
    X(terminalInput, "terminal.input", TerminalInput)                        \
    X(terminalOutput, "terminal.output", TerminalOutput)                     \
    X(terminalResize, "terminal.resize", TerminalResize)                     \
    X(terminalClose, "terminal.close", TerminalCloseRequest)                 \
    X(terminalExit, "terminal.exit", TerminalExit)                           \
    X(inputMouseMove, "input.mouse_move", MouseMoveCommand)                  \
    X(inputMouseMoveBy, "input.mouse_move_by", MouseMoveByCommand)           \
    X(inputClick, "input.click", MouseClickCommand)                          \
    X(inputKey, "input.key", KeyCommand)                                     \
    X(inputText, "input.text", TypeTextCommand)                              \
    X(inputScroll, "input.scroll", ScrollCommand)                            \
    X(inputDrag, "input.drag", DragCommand)                                  \
    X(inputMouseButton, "input.mouse_button", MouseButtonCommand)            \
    X(screenCaptureFrame, "screen.capture_frame", CaptureFrameRequest)       \
    X(screenFrameMeta, "screen.frame_meta", ScreenFrameMeta)                 \
    X(screenListDisplays, "screen.list_displays", ScreenListDisplaysRequest) \
    X(screenDisplayList, "screen.display_list", DisplayListResult)           \
    X(mediaTicket, "media.ticket", MediaTicketRequest)                       \
    X(mediaTicketResult, "media.ticket.result", MediaTicketResult)           \
    X(clipboardGet, "clipboard.get", ClipboardGetRequest)                    \
    X(clipboardContent, "clipboard.content", ClipboardContent)               \
    X(clipboardSet, "clipboard.set", ClipboardContent)                       \
    X(authBegin, "auth.begin", AuthBegin)                                    \
    X(authChallenge, "auth.challenge", AuthChallenge)                        \
    X(authComplete, "auth.complete", AuthComplete)                           \
    X(ping, "ping", PingRequest)                                             \
    X(ack, "ack", Ack)                                                       \
    X(error, "error", ProtocolError)

namespace harrowlin::protocol {

// The kind of a payload; its raw value is the wire name ("file.list", "input.mouse_move", ...).
enum class MessageType : std::uint8_t {
// Each list entry becomes one enumerator in list order; the 39 kinds fit easily in the uint8_t
// base.
#define HARROWLIN_X(name, wire, Body) name,
    HARROWLIN_MESSAGE_TYPES(HARROWLIN_X)
#undef HARROWLIN_X
};

// Specialising RawValues makes MessageType RawRepresentable. Lookups scan this table linearly, so
// fromRawValue("clipboard.set") compares 33 texts before it matches, and a wire name missing here
// yields nothing.
template <>
struct RawValues<MessageType> {
    static constexpr std::pair<MessageType, std::string_view> table[] = {
#define HARROWLIN_X(name, wire, Body) {MessageType::name, wire},
        HARROWLIN_MESSAGE_TYPES(HARROWLIN_X)
#undef HARROWLIN_X
    };
};

// Every message type in declaration order.
inline constexpr std::array<MessageType, std::size(RawValues<MessageType>::table)> allMessageTypes =
    [] {
        // Built at compile time by copying each pair's case in table order. Its size follows the
        // table, so a kind added to the list appears here without further edits.
        std::array<MessageType, std::size(RawValues<MessageType>::table)> all{};
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = RawValues<MessageType>::table[i].first;
        return all;
    }();

// Streams the wire name, e.g. MessageType::inputMouseMove prints "input.mouse_move". Every
// enumerator has a table entry, so rawValue's empty fallback is reached only for a value cast from
// outside the enumeration.
inline std::ostream& operator<<(std::ostream& out, MessageType type) {
    return out << rawValue(type);
}

}  // namespace harrowlin::protocol
