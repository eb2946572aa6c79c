#include "harrowlin/router/dispatcher.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames, once inlined here, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/clipboard/clipboard_service.h"
#include "harrowlin/core/process_memory.h"
#include "harrowlin/net/thread_check.h"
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
    if (activeDisplayID) target = x11::displayWithID(displays, *activeDisplayID);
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

// The reply to every other request: "ack" to a ping, a refusal to the rest.
Payload immediateReply(MessageType type) {
    if (type == MessageType::ping) return Payload::ack({});
    return Payload::error(errors::responseTypePayload(type));
}

}  // namespace

// One handler per routed request, each with the service it calls, and the table that finds it.
// A handler returns the reply's body, or throws when the service fails (or is missing).
struct Dispatcher::Routes {
    using Handler = asio::awaitable<Payload> (*)(Dispatcher& self, Payload payload);

    struct Route {
        MessageType type;
        Handler handler;
        // Reads or sets the active display: pointer requests (positions are normalised against
        // it) and stream requests. Such a request runs on the dispatcher's strand.
        bool usesActiveDisplay;
    };

    // The route of a request type; null for a ping and the types only the agent sends.
    static const Route* find(MessageType type) {
        static constexpr Route kRoutes[] = {
            {MessageType::fileList, &fileList, false},
            {MessageType::fileMove, &fileMove, false},
            {MessageType::fileRemove, &fileRemove, false},
            {MessageType::fileDownload, &fileDownload, false},
            {MessageType::fileUpload, &fileUpload, false},
            {MessageType::terminalRun, &terminalRun, false},
            {MessageType::inputMouseMove, &mouseMove, true},
            {MessageType::inputMouseMoveBy, &mouseMoveBy, false},
            {MessageType::inputClick, &click, true},
            {MessageType::inputKey, &key, false},
            {MessageType::inputText, &text, false},
            {MessageType::inputScroll, &scroll, false},
            {MessageType::inputDrag, &drag, true},
            {MessageType::inputMouseButton, &mouseButton, true},
            {MessageType::screenCaptureFrame, &captureFrame, true},
            {MessageType::screenListDisplays, &listDisplays, false},
            {MessageType::clipboardGet, &clipboardGet, false},
            {MessageType::clipboardSet, &clipboardSet, false},
        };
        for (const auto& route : kRoutes) {
            if (route.type == type) return &route;
        }
        return nullptr;
    }

    // The handler's reply to the request; a failure is logged and answered "internal". (The
    // result is optional only because co_spawn needs a default-constructible value.)
    static asio::awaitable<std::optional<Envelope>> answer(Dispatcher& self, Handler handler,
                                                           Envelope envelope) {
        const MessageType type = envelope.payload.messageType();
        std::string failure;
        try {
            Payload reply = co_await handler(self, std::move(envelope.payload));
            co_return Envelope::response(envelope.id, std::move(reply));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        self.log_.error("dispatch failed for " + std::string(proto::rawValue(type)) + ": " +
                        failure);
        co_return Envelope::response(envelope.id, Payload::error(errors::internal(failure)));
    }

    // Files.

    static asio::awaitable<Payload> fileList(Dispatcher& self, Payload payload) {
        const auto& request = payload.get<proto::FileListRequest>();
        auto entries = co_await file(self).list(request.path);
        proto::FileListResult result{request.path, {}};
        result.entries.reserve(entries.size());
        for (auto& entry : entries) {
            result.entries.push_back(
                {std::move(entry.name), std::move(entry.path), entry.isDirectory, entry.size});
        }
        co_return Payload::fileListResult(std::move(result));
    }

    static asio::awaitable<Payload> fileMove(Dispatcher& self, Payload payload) {
        const auto& request = payload.get<proto::FileMoveRequest>();
        co_await file(self).move(request.source, request.destination);
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> fileRemove(Dispatcher& self, Payload payload) {
        co_await file(self).remove(payload.get<proto::FileRemoveRequest>().path);
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> fileDownload(Dispatcher& self, Payload payload) {
        const auto& request = payload.get<proto::FileDownloadRequest>();
        auto chunk = co_await file(self).readChunk(request.path, request.offset, request.length);
        co_return Payload::fileDownloadResult(
            {request.path, std::move(chunk.data), request.offset, chunk.totalSize, chunk.eof});
    }

    static asio::awaitable<Payload> fileUpload(Dispatcher& self, Payload payload) {
        auto request = payload.get<proto::FileUploadRequest>();
        co_await file(self).writeChunk(std::move(request.path), std::move(request.data),
                                       request.offset, request.isFinal);
        co_return Payload::ack({});
    }

    // Commands.

    static asio::awaitable<Payload> terminalRun(Dispatcher& self, Payload payload) {
        const auto& request = payload.get<proto::TerminalRunRequest>();
        std::string shell = request.shell ? *request.shell : defaultShell();
        auto result = co_await require(self.services_.terminal, "terminal-service")
                          .run(request.command, std::move(shell));
        co_return Payload::terminalRunResult(
            {result.exitCode, std::move(result.stdout), std::move(result.stderr)});
    }

    // Pointer: positions are fractions of the target display.

    static asio::awaitable<Payload> mouseMove(Dispatcher& self, Payload payload) {
        auto& service = input(self);
        const auto display = co_await currentDisplay(self);
        co_await service.moveMouse(
            normalizedPoint(payload.get<proto::MouseMoveCommand>().position, display));
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> mouseMoveBy(Dispatcher& self, Payload payload) {
        const auto& command = payload.get<proto::MouseMoveByCommand>();
        co_await input(self).moveMouseBy(command.deltaX, command.deltaY);
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> click(Dispatcher& self, Payload payload) {
        const auto& command = payload.get<proto::MouseClickCommand>();
        auto& service = input(self);
        if (command.position) {
            const auto display = co_await currentDisplay(self);
            co_await service.click(normalizedPoint(*command.position, display),
                                   toInputButton(command.button));
        } else {
            co_await service.clickAtCursor(toInputButton(command.button));
        }
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> drag(Dispatcher& self, Payload payload) {
        const auto& command = payload.get<proto::DragCommand>();
        auto& service = input(self);
        const auto display = co_await currentDisplay(self);
        co_await service.drag(normalizedPoint(command.from, display),
                              normalizedPoint(command.to, display), toInputButton(command.button));
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> mouseButton(Dispatcher& self, Payload payload) {
        const auto& command = payload.get<proto::MouseButtonCommand>();
        auto& service = input(self);
        if (command.position) {
            const auto display = co_await currentDisplay(self);
            co_await service.moveMouse(normalizedPoint(*command.position, display));
        }
        co_await service.setButton(toInputButton(command.button), command.down);
        co_return Payload::ack({});
    }

    // Keyboard and wheel.

    static asio::awaitable<Payload> key(Dispatcher& self, Payload payload) {
        const auto& command = payload.get<proto::KeyCommand>();
        auto& service = input(self);
        switch (command.action) {
            case proto::KeyAction::down:
                co_await service.key(command.keyCode, true);
                break;
            case proto::KeyAction::up:
                co_await service.key(command.keyCode, false);
                break;
            case proto::KeyAction::press:
                co_await service.pressKey(command.keyCode);
                break;
        }
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> text(Dispatcher& self, Payload payload) {
        co_await input(self).typeText(payload.get<proto::TypeTextCommand>().text);
        co_return Payload::ack({});
    }

    static asio::awaitable<Payload> scroll(Dispatcher& self, Payload payload) {
        // The service drops the fraction toward zero and clamps to the 32-bit range.
        const auto& command = payload.get<proto::ScrollCommand>();
        co_await input(self).scroll(command.deltaX, command.deltaY);
        co_return Payload::ack({});
    }

    // Screen.

    // Starting a stream makes its display the active one; stopping it goes back to the main one.
    // A controller that fails leaves the active display as it was.
    static asio::awaitable<Payload> captureFrame(Dispatcher& self, Payload payload) {
        if (!self.screenStream_) co_return Payload::error(errors::streamControllerNotConfigured());
        auto request = payload.get<proto::CaptureFrameRequest>();
        switch (request.mode) {
            case proto::CaptureMode::single:
                co_return Payload::error(errors::singleFrameNotSupported());
            case proto::CaptureMode::startStream: {
                const auto displayID = request.displayID;
                co_await self.screenStream_->startStream(std::move(request));
                assertOnStrand(self.strand_);
                self.activeDisplayID_ = displayID;
                co_return Payload::ack({});
            }
            case proto::CaptureMode::stopStream:
                co_await self.screenStream_->stopStream();
                assertOnStrand(self.strand_);
                self.activeDisplayID_.reset();
                co_return Payload::ack({});
        }
        co_return Payload::error(errors::singleFrameNotSupported());
    }

    static asio::awaitable<Payload> listDisplays(Dispatcher& self, Payload) {
        auto displays = co_await require(self.services_.screen, "screen-service").listDisplays();
        co_return Payload::screenDisplayList({std::move(displays)});
    }

    // Clipboard.

    static asio::awaitable<Payload> clipboardGet(Dispatcher& self, Payload) {
        auto snapshot = co_await clipboard(self).read();
        co_return Payload::clipboardContent(toContent(std::move(snapshot)));
    }

    // Only a complete content of a kind is written; anything else changes nothing.
    static asio::awaitable<Payload> clipboardSet(Dispatcher& self, Payload payload) {
        auto content = payload.get<proto::ClipboardContent>();
        auto& service = clipboard(self);
        using Kind = proto::ClipboardContent::Kind;
        if (content.kind == Kind::text && content.text) {
            co_await service.writeText(std::move(*content.text));
        } else if (content.kind == Kind::image && content.imageData) {
            co_await service.writeImage(std::move(*content.imageData));
        } else if (content.kind == Kind::file && content.fileName && content.fileData) {
            co_await service.writeFile(std::move(*content.fileName), std::move(*content.fileData));
        }
        co_return Payload::ack({});
    }

    // The display that normalised positions refer to now, read off the networking threads.
    static asio::awaitable<x11::DisplayGeometry> currentDisplay(Dispatcher& self) {
        if (!self.services_.displays) throw std::runtime_error("no display list");
        assertOnStrand(self.strand_);
        // Named before awaiting (runOn in harrowlin/core/async.h says why).
        auto read = [directory = self.services_.displays, active = self.activeDisplayID_] {
            return targetDisplay(*directory, active);
        };
        co_return co_await runOn(self.displayQueue_.executor(), std::move(read));
    }

    static FileService& file(Dispatcher& self) {
        return require(self.services_.file, "file-service");
    }
    static InputService& input(Dispatcher& self) {
        return require(self.services_.input, "input-service");
    }
    static ClipboardService& clipboard(Dispatcher& self) {
        return require(self.services_.clipboard, "clipboard-service");
    }
};

Dispatcher::Dispatcher(asio::any_io_executor executor, Services services,
                       std::shared_ptr<ScreenStreamController> screenStream)
    : services_(std::move(services)),
      screenStream_(std::move(screenStream)),
      strand_(asio::make_strand(std::move(executor))),
      streamLifetime_(strand_.get_inner_executor(), screenStream_, log_) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::setStreamViewed(std::function<bool()> viewed) {
    streamLifetime_.setViewed(std::move(viewed));
}

void Dispatcher::holdStream(bool held) {
    streamLifetime_.hold(held);
}

void Dispatcher::clientArrived() {
    ++clients_;
}

void Dispatcher::clientLeft() {
    if (--clients_ != 0) return;
    // Clients that come and go quickly share one give-back.
    if (givingBack_.exchange(true)) return;
    asio::post(memoryQueue_.executor(), [this] {
        givingBack_ = false;
        process_memory::giveBack();
    });
}

void Dispatcher::releaseHeldInput() {
    if (services_.input) services_.input->releaseHeldInput();
}

asio::awaitable<Envelope> Dispatcher::handle(Envelope envelope) {
    const Routes::Route* route = Routes::find(envelope.payload.messageType());
    // A ping and the refusals need neither a service nor the active display: answered at once,
    // without entering the actor.
    if (!route)
        co_return Envelope::response(envelope.id, immediateReply(envelope.payload.messageType()));
    // The dispatcher's one piece of state, the active display, is read and written on the strand
    // only: requests that use it enter the actor there and leave it only while a service works.
    // The others touch nothing of the dispatcher's, so they go straight from the caller's
    // executor to their service, saving two thread hand-overs per request.
    if (!route->usesActiveDisplay)
        co_return *co_await Routes::answer(*this, route->handler, std::move(envelope));
    co_return *co_await asio::co_spawn(
        strand_, Routes::answer(*this, route->handler, std::move(envelope)), asio::use_awaitable);
}

asio::awaitable<proto::Bytes> Dispatcher::handle(proto::Bytes data) {
    std::optional<Envelope> reply;
    try {
        auto request = proto::decodeEnvelope(data);
        reply = co_await handle(std::move(request));
    } catch (const proto::DecodingError& e) {
        reply = Envelope{proto::AgentProtocolVersion::current, proto::MessageID::generate(),
                         std::nullopt, Payload::error(agent_errors::decodeFailed(e.what()))};
    }
    try {
        co_return proto::encodeEnvelope(*reply);
    } catch (const proto::EncodingError&) {
        // A reply whose numbers JSON cannot hold: the caller gets nothing to send.
        co_return proto::Bytes{};
    }
}

}  // namespace harrowlin::agent
