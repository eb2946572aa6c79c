#pragma once

#include <variant>

#include "harrowlin/protocol/auth_messages.h"
#include "harrowlin/protocol/basic_messages.h"
#include "harrowlin/protocol/clipboard_messages.h"
#include "harrowlin/protocol/file_messages.h"
#include "harrowlin/protocol/input_messages.h"
#include "harrowlin/protocol/message_type.h"
#include "harrowlin/protocol/screen_messages.h"
#include "harrowlin/protocol/terminal_messages.h"

namespace harrowlin::protocol {

// The content of an envelope: one message kind and its body. Built only through the named
// factories (one per MessageType), so kind and body always agree. "clipboard.content" and
// "clipboard.set" share the body type ClipboardContent and stay apart by their kind.
class Payload {
  public:
    using Body = std::variant<
        FileListRequest, FileListResult, FileMoveRequest, FileRemoveRequest, FileDownloadRequest,
        FileDownloadResult, FileUploadRequest, TerminalRunRequest, TerminalRunResult,
        TerminalOpenRequest, TerminalOpened, TerminalInput, TerminalOutput, TerminalResize,
        TerminalCloseRequest, TerminalExit, MouseMoveCommand, MouseMoveByCommand, MouseClickCommand,
        KeyCommand, TypeTextCommand, ScrollCommand, DragCommand, MouseButtonCommand,
        CaptureFrameRequest, ScreenFrameMeta, ScreenListDisplaysRequest, DisplayListResult,
        MediaTicketRequest, MediaTicketResult, ClipboardGetRequest, ClipboardContent, AuthBegin,
        AuthChallenge, AuthComplete, PingRequest, Ack, ProtocolError>;

    // Payload::fileList(FileListRequest{...}), Payload::clipboardSet(ClipboardContent{...}), ...
#define HARROWLIN_X(name, wire, BodyType)                   \
    static Payload name(BodyType body) {                    \
        return Payload(MessageType::name, std::move(body)); \
    }
    HARROWLIN_MESSAGE_TYPES(HARROWLIN_X)
#undef HARROWLIN_X

    MessageType messageType() const {
        return type_;
    }

    // The body as T; throws std::bad_variant_access when the body is of another type.
    template <class T>
    const T& get() const {
        return std::get<T>(body_);
    }

    // The body as T, or null when the body is of another type.
    template <class T>
    const T* getIf() const {
        return std::get_if<T>(&body_);
    }

    const Body& body() const {
        return body_;
    }

    // Equal only for the same kind with equal bodies.
    bool operator==(const Payload&) const = default;

  private:
    Payload(MessageType type, Body body) : type_(type), body_(std::move(body)) {}

    MessageType type_;
    Body body_;
};

}  // namespace harrowlin::protocol
