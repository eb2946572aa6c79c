#include "harrowlin/router/dispatcher.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames, once inlined here, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/clipboard/clipboard_service.h"
#include "harrowlin/core/user_environment.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/input/input_service.h"
#include "harrowlin/router/agent_errors.h"
#include "harrowlin/screen/screen_service.h"
#include "harrowlin/screen/screen_stream_controller.h"
#include "harrowlin/terminal/terminal_service.h"
#include "harrowlin/x11/display_directory.h"

namespace harrowlin::agent {

namespace errors = agent_errors;
namespace proto = protocol;
using proto::Envelope;
using proto::MessageType;
using proto::Payload;

namespace {

// The service behind a request, or the failure that answers it when the agent runs without it.
template <class Service>
Service& require(const std::shared_ptr<Service>& service, const char* name) {
    if (!service) throw std::runtime_error(std::string(name) + " is not running");
    return *service;
}

MouseButton toInputButton(proto::MouseButton button) {
    switch (button) {
        case proto::MouseButton::right:
            return MouseButton::right;
        case proto::MouseButton::middle:
            return MouseButton::center;
        case proto::MouseButton::left:
            break;
    }
    return MouseButton::left;
}

// 0 or less (and NaN) gives 0, above 1 gives 1.
double clampUnit(double value) {
    if (!(value > 0)) return 0;
    return value > 1 ? 1 : value;
}

// A position given as fractions of the display, in root-window pixels. (1, 1) is one pixel beyond
// the last column and row; the input service keeps the pointer on the screen.
Point normalizedPoint(proto::Point point, const x11::DisplayGeometry& display) {
    return {display.x + clampUnit(point.x) * display.width,
            display.y + clampUnit(point.y) * display.height};
}

// The rectangle that normalised positions refer to: the active display, else the main one. A
// display that has gone away counts as no choice.
x11::DisplayGeometry targetDisplay(const x11::DisplayDirectory& directory,
                                   std::optional<std::uint32_t> activeDisplayID) {
    const auto displays = directory.displays();
    std::optional<x11::DisplayGeometry> target;
    if (activeDisplayID) target = x11::displayWithId(displays, *activeDisplayID);
    if (!target) target = x11::mainDisplay(displays);
    if (!target) throw std::runtime_error("no display to place the pointer on");
    return *target;
}

proto::ClipboardContent toContent(ClipboardService::ClipboardSnapshot snapshot) {
    using Snapshot = ClipboardService::ClipboardSnapshot;
    if (auto* text = std::get_if<Snapshot::Text>(&snapshot.value)) {
        return proto::ClipboardContent::fromText(std::move(text->text));
    }
    if (auto* image = std::get_if<Snapshot::Image>(&snapshot.value)) {
        return proto::ClipboardContent::fromImage(std::move(image->png));
    }
    if (auto* file = std::get_if<Snapshot::File>(&snapshot.value)) {
        return proto::ClipboardContent::fromFile(std::move(file->name), std::move(file->data));
    }
    return proto::ClipboardContent::empty();
}

// Whether the request is routed to a service or the stream controller.
bool callsAService(MessageType type) {
    switch (type) {
        case MessageType::fileList:
        case MessageType::fileMove:
        case MessageType::fileRemove:
        case MessageType::fileDownload:
        case MessageType::fileUpload:
        case MessageType::terminalRun:
        case MessageType::inputMouseMove:
        case MessageType::inputMouseMoveBy:
        case MessageType::inputClick:
        case MessageType::inputKey:
        case MessageType::inputText:
        case MessageType::inputScroll:
        case MessageType::inputDrag:
        case MessageType::inputMouseButton:
        case MessageType::screenCaptureFrame:
        case MessageType::screenListDisplays:
        case MessageType::clipboardGet:
        case MessageType::clipboardSet:
            return true;
        default:
            return false;
    }
}

// Whether the request reads or sets the active display: pointer requests (positions are
// normalised against it) and stream requests.
bool usesActiveDisplay(MessageType type) {
    switch (type) {
        case MessageType::inputMouseMove:
        case MessageType::inputClick:
        case MessageType::inputDrag:
        case MessageType::inputMouseButton:
        case MessageType::screenCaptureFrame:
            return true;
        default:
            return false;
    }
}

// The reply to every other request: "ack" to a ping, a refusal to the rest.
Payload immediateReply(MessageType type) {
    if (type == MessageType::ping) return Payload::ack({});
    return Payload::error(errors::responseTypePayload(type));
}

}  // namespace

Dispatcher::Dispatcher(asio::any_io_executor executor, Services services,
                       std::shared_ptr<ScreenStreamController> screenStream)
    : services_(std::move(services)),
      screenStream_(std::move(screenStream)),
      strand_(asio::make_strand(std::move(executor))) {}

Dispatcher::~Dispatcher() = default;

asio::awaitable<proto::Bytes> Dispatcher::handle(proto::Bytes data) {
    std::optional<Envelope> request;
    std::optional<Envelope> reply;
    try {
        request = proto::decodeEnvelope(data);
    } catch (const proto::DecodingError& e) {
        reply = Envelope{proto::AgentProtocolVersion::current, proto::MessageID::generate(),
                         std::nullopt, Payload::error(errors::decodeFailed(e.what()))};
    }
    if (request) reply = co_await handle(std::move(*request));
    try {
        co_return proto::encodeEnvelope(*reply);
    } catch (const proto::EncodingError&) {
        co_return proto::Bytes{};
    }
}

void Dispatcher::releaseHeldInput() {
    if (services_.input) services_.input->releaseHeldInput();
}

asio::awaitable<Envelope> Dispatcher::handle(Envelope envelope) {
    // A ping and the refusals need neither a service nor the active display: answered at once,
    // without entering the actor.
    if (!callsAService(envelope.payload.messageType())) {
        co_return Envelope::response(envelope.id, immediateReply(envelope.payload.messageType()));
    }
    // The dispatcher's one piece of state, the active display, is read and written on the strand
    // only: requests that use it enter the actor there and leave it only while a service works.
    // The others touch nothing of the dispatcher's, so they go straight from the caller's
    // executor to their service, saving two thread hand-overs per request.
    if (!usesActiveDisplay(envelope.payload.messageType())) co_return *co_await route(std::move(envelope));
    // (The result is optional only because co_spawn needs a default-constructible value.)
    co_return *co_await asio::co_spawn(strand_, route(std::move(envelope)), asio::use_awaitable);
}

asio::awaitable<std::optional<Envelope>> Dispatcher::route(Envelope envelope) {
    const MessageType type = envelope.payload.messageType();
    std::string failure;
    try {
        Payload reply = co_await routePayload(std::move(envelope.payload));
        co_return Envelope::response(envelope.id, std::move(reply));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log_.error("dispatch failed for " + std::string(proto::rawValue(type)) + ": " + failure);
    co_return Envelope::response(envelope.id, Payload::error(errors::internal(failure)));
}

asio::awaitable<Payload> Dispatcher::routePayload(Payload payload) {
    switch (payload.messageType()) {
        case MessageType::fileList: {
            const auto& request = payload.get<proto::FileListRequest>();
            auto entries = co_await require(services_.file, "file-service").list(request.path);
            proto::FileListResult result{request.path, {}};
            result.entries.reserve(entries.size());
            for (auto& entry : entries) {
                result.entries.push_back(
                    {std::move(entry.name), std::move(entry.path), entry.isDirectory, entry.size});
            }
            co_return Payload::fileListResult(std::move(result));
        }
        case MessageType::fileMove: {
            const auto& request = payload.get<proto::FileMoveRequest>();
            co_await require(services_.file, "file-service").move(request.source, request.destination);
            co_return Payload::ack({});
        }
        case MessageType::fileRemove: {
            const auto& request = payload.get<proto::FileRemoveRequest>();
            co_await require(services_.file, "file-service").remove(request.path);
            co_return Payload::ack({});
        }
        case MessageType::fileDownload: {
            const auto& request = payload.get<proto::FileDownloadRequest>();
            auto chunk = co_await require(services_.file, "file-service")
                             .readChunk(request.path, request.offset, request.length);
            co_return Payload::fileDownloadResult({request.path, std::move(chunk.data),
                                                   request.offset, chunk.totalSize, chunk.eof});
        }
        case MessageType::fileUpload: {
            auto request = payload.get<proto::FileUploadRequest>();
            co_await require(services_.file, "file-service")
                .writeChunk(std::move(request.path), std::move(request.data), request.offset,
                            request.isFinal);
            co_return Payload::ack({});
        }
        case MessageType::terminalRun: {
            const auto& request = payload.get<proto::TerminalRunRequest>();
            std::string shell = request.shell ? *request.shell : defaultShell();
            auto result = co_await require(services_.terminal, "terminal-service")
                              .run(request.command, std::move(shell));
            co_return Payload::terminalRunResult(
                {result.exitCode, std::move(result.stdout), std::move(result.stderr)});
        }
        case MessageType::inputMouseMove: {
            auto& input = require(services_.input, "input-service");
            const auto display = co_await currentDisplay();
            co_await input.moveMouse(
                normalizedPoint(payload.get<proto::MouseMoveCommand>().position, display));
            co_return Payload::ack({});
        }
        case MessageType::inputMouseMoveBy: {
            const auto& command = payload.get<proto::MouseMoveByCommand>();
            co_await require(services_.input, "input-service").moveMouseBy(command.deltaX, command.deltaY);
            co_return Payload::ack({});
        }
        case MessageType::inputClick: {
            const auto& command = payload.get<proto::MouseClickCommand>();
            auto& input = require(services_.input, "input-service");
            if (command.position) {
                const auto display = co_await currentDisplay();
                co_await input.click(normalizedPoint(*command.position, display),
                                     toInputButton(command.button));
            } else {
                co_await input.clickAtCursor(toInputButton(command.button));
            }
            co_return Payload::ack({});
        }
        case MessageType::inputKey: {
            const auto& command = payload.get<proto::KeyCommand>();
            auto& input = require(services_.input, "input-service");
            switch (command.action) {
                case proto::KeyAction::down:
                    co_await input.key(command.keyCode, true);
                    break;
                case proto::KeyAction::up:
                    co_await input.key(command.keyCode, false);
                    break;
                case proto::KeyAction::press:
                    co_await input.pressKey(command.keyCode);
                    break;
            }
            co_return Payload::ack({});
        }
        case MessageType::inputText: {
            co_await require(services_.input, "input-service")
                .typeText(payload.get<proto::TypeTextCommand>().text);
            co_return Payload::ack({});
        }
        case MessageType::inputScroll: {
            // The service drops the fraction toward zero and clamps to the 32-bit range.
            const auto& command = payload.get<proto::ScrollCommand>();
            co_await require(services_.input, "input-service").scroll(command.deltaX, command.deltaY);
            co_return Payload::ack({});
        }
        case MessageType::inputDrag: {
            const auto& command = payload.get<proto::DragCommand>();
            auto& input = require(services_.input, "input-service");
            const auto display = co_await currentDisplay();
            co_await input.drag(normalizedPoint(command.from, display),
                                normalizedPoint(command.to, display), toInputButton(command.button));
            co_return Payload::ack({});
        }
        case MessageType::inputMouseButton: {
            const auto& command = payload.get<proto::MouseButtonCommand>();
            auto& input = require(services_.input, "input-service");
            if (command.position) {
                const auto display = co_await currentDisplay();
                co_await input.moveMouse(normalizedPoint(*command.position, display));
            }
            co_await input.setButton(toInputButton(command.button), command.down);
            co_return Payload::ack({});
        }
        case MessageType::screenCaptureFrame:
            co_return co_await captureFrame(payload.get<proto::CaptureFrameRequest>());
        case MessageType::screenListDisplays: {
            auto displays = co_await require(services_.screen, "screen-service").listDisplays();
            co_return Payload::screenDisplayList({std::move(displays)});
        }
        case MessageType::clipboardGet: {
            auto snapshot = co_await require(services_.clipboard, "clipboard-service").read();
            co_return Payload::clipboardContent(toContent(std::move(snapshot)));
        }
        case MessageType::clipboardSet: {
            auto content = payload.get<proto::ClipboardContent>();
            auto& clipboard = require(services_.clipboard, "clipboard-service");
            using Kind = proto::ClipboardContent::Kind;
            if (content.kind == Kind::text && content.text) {
                co_await clipboard.writeText(std::move(*content.text));
            } else if (content.kind == Kind::image && content.imageData) {
                co_await clipboard.writeImage(std::move(*content.imageData));
            } else if (content.kind == Kind::file && content.fileName && content.fileData) {
                co_await clipboard.writeFile(std::move(*content.fileName),
                                             std::move(*content.fileData));
            }
            co_return Payload::ack({});
        }
        default:
            co_return immediateReply(payload.messageType());
    }
}

asio::awaitable<x11::DisplayGeometry> Dispatcher::currentDisplay() {
    if (!services_.displays) throw std::runtime_error("no display list");
    // Named, not written inside the co_await: g++ 12 mishandles closures materialised there.
    auto read = [directory = services_.displays, active = activeDisplayID_] {
        return targetDisplay(*directory, active);
    };
    co_return co_await runOn(displayQueue_.executor(), std::move(read));
}

asio::awaitable<Payload> Dispatcher::captureFrame(proto::CaptureFrameRequest request) {
    if (!screenStream_) co_return Payload::error(errors::streamControllerNotConfigured());
    switch (request.mode) {
        case proto::CaptureMode::single:
            co_return Payload::error(errors::singleFrameNotSupported());
        case proto::CaptureMode::startStream: {
            const auto displayID = request.displayID;
            co_await screenStream_->startStream(std::move(request));
            activeDisplayID_ = displayID;
            co_return Payload::ack({});
        }
        case proto::CaptureMode::stopStream:
            co_await screenStream_->stopStream();
            activeDisplayID_.reset();
            co_return Payload::ack({});
    }
    co_return Payload::error(errors::singleFrameNotSupported());
}

}  // namespace harrowlin::agent
