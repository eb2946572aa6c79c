#include "harrowlin/router/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fake_event_poster.h"
#include "fake_pasteboard.h"
#include "harrowlin/clipboard/clipboard_service.h"
#include "harrowlin/core/user_environment.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/input/input_service.h"
#include "harrowlin/screen/screen_service.h"
#include "harrowlin/screen/screen_stream_controller.h"
#include "harrowlin/terminal/terminal_service.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/xvfb_server.h"
#include "harrowlin/x11/display_directory.h"
#include "harrowlin/x11/x11_display.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
namespace proto = protocol;
using proto::Bytes;
using proto::Envelope;
using proto::MessageType;
using proto::Payload;
using proto::ProtocolError;

// A fixed list of displays.
class FakeDisplayDirectory final : public x11::DisplayDirectory {
  public:
    explicit FakeDisplayDirectory(std::vector<x11::DisplayGeometry> displays)
        : displays_(std::move(displays)) {}
    std::vector<x11::DisplayGeometry> displays() const override { return displays_; }

  private:
    std::vector<x11::DisplayGeometry> displays_;
};

// Records what the dispatcher asks of the stream; can fail, and can hold a start until released.
class RecordingStreamController final : public ScreenStreamController {
  public:
    asio::awaitable<void> startStream(proto::CaptureFrameRequest request) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("start");
            starts_.push_back(request);
        }
        if (hold_) {
            started_.set_value();
            // Waits, off the dispatcher, until the test releases it.
            auto wait = [this] { release_.get_future().wait(); };
            co_await runOn(queue_.executor(), std::move(wait));
        }
        if (fail_) throw std::runtime_error("capture refused");
    }
    asio::awaitable<void> stopStream() override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("stop");
        }
        if (fail_) throw std::runtime_error("capture refused");
        co_return;
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<proto::CaptureFrameRequest> starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }

    std::atomic<bool> fail_ = false;
    std::atomic<bool> hold_ = false;
    std::promise<void> started_;
    std::promise<void> release_;

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<proto::CaptureFrameRequest> starts_;
    SerialQueue queue_;
};

// The reply as an optional: co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Envelope>> handled(Dispatcher& dispatcher, Envelope request) {
    co_return co_await dispatcher.handle(std::move(request));
}

const x11::DisplayGeometry kMain{1, "Main", 0, 0, 1920, 1080, true};
const x11::DisplayGeometry kSecond{2, "Side", 1920, 120, 1280, 1024, false};

class DispatcherTest : public ::testing::Test {
  protected:
    DispatcherTest() {
        directory_ = std::filesystem::temp_directory_path() /
                     ("dispatcher-test-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~DispatcherTest() override {
        dispatcher_.reset();
        work_.reset();
        thread_.join();
        std::filesystem::remove_all(directory_);
    }

    Dispatcher& dispatcher() {
        if (!dispatcher_) {
            dispatcher_ = std::make_unique<Dispatcher>(io_.get_executor(), services_, stream_);
        }
        return *dispatcher_;
    }

    Envelope call(Payload payload) {
        auto request = Envelope::request(std::move(payload));
        auto reply = *asio::co_spawn(io_, handled(dispatcher(), request), asio::use_future).get();
        EXPECT_EQ(reply.correlationID, request.id);
        EXPECT_NE(reply.id, request.id);
        return reply;
    }

    std::optional<ProtocolError> errorOf(Payload payload) {
        auto reply = call(std::move(payload));
        if (auto* error = reply.payload.getIf<ProtocolError>()) return *error;
        return std::nullopt;
    }

    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    testing::TemporaryHome home_;  // for the shells of terminal commands
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_;
    std::filesystem::path directory_;

    std::shared_ptr<FakeEventPoster> poster_ = std::make_shared<FakeEventPoster>();
    std::shared_ptr<FakeDisplayDirectory> displays_ =
        std::make_shared<FakeDisplayDirectory>(std::vector{kMain, kSecond});
    std::shared_ptr<FakePasteboard> pasteboard_ = std::make_shared<FakePasteboard>();
    std::shared_ptr<RecordingStreamController> stream_ =
        std::make_shared<RecordingStreamController>();
    Dispatcher::Services services_{std::make_shared<FileService>(),
                                   std::make_shared<TerminalService>(),
                                   std::make_shared<InputService>(poster_, displays_),
                                   nullptr,
                                   std::make_shared<ClipboardService>(pasteboard_),
                                   displays_};
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, PingIsAcknowledged) {
    auto request = Envelope::request(Payload::ping({}), proto::MessageID{"lower-case-id"});
    auto reply = *asio::co_spawn(io_, handled(dispatcher(), request), asio::use_future).get();
    EXPECT_EQ(reply.correlationID, proto::MessageID{"lower-case-id"});
    EXPECT_EQ(reply.payload, Payload::ack({}));
    EXPECT_EQ(reply.version, 1);
}

TEST_F(DispatcherTest, ResponseTypesAreRefused) {
    const std::vector<Payload> payloads = {
        Payload::ack({}),
        Payload::error({"c", "m"}),
        Payload::terminalOpen({std::nullopt, 80, 24}),
        Payload::fileListResult({"/", {}}),
        Payload::screenFrameMeta({}),
        Payload::authBegin({"d"}),
        Payload::mediaTicket({}),
        Payload::clipboardContent(proto::ClipboardContent::empty())};
    for (const auto& payload : payloads) {
        const std::string name(proto::rawValue(payload.messageType()));
        EXPECT_EQ(errorOf(payload),
                  (ProtocolError{"unexpected_message",
                                 "agent received a response-type payload: " + name}));
    }
}

// The JSON entry answers an envelope as JSON, and bytes that are not one with "bad_request" and
// the decoder's description, without a correlation id.
TEST_F(DispatcherTest, JsonIsDecodedAnsweredAndRefusedWhenNotAnEnvelope) {
    auto answer = [&](const Bytes& data) {
        return proto::decodeEnvelope(
            asio::co_spawn(io_, dispatcher().handle(data), asio::use_future).get());
    };
    const auto ping = Envelope::request(Payload::ping({}));
    const auto reply = answer(proto::encodeEnvelope(ping));
    EXPECT_EQ(reply.correlationID, ping.id);
    EXPECT_EQ(reply.payload, Payload::ack({}));

    Bytes framed = {0, 0, 0, 0};
    const Bytes json = proto::encodeEnvelope(ping);
    framed.insert(framed.end(), json.begin(), json.end());
    framed[3] = static_cast<std::uint8_t>(json.size());
    const std::string missingKeys = R"({"version":1})";
    for (const Bytes& garbage : {Bytes(missingKeys.begin(), missingKeys.end()), framed, Bytes{}}) {
        const auto refusal = answer(garbage);
        EXPECT_FALSE(refusal.correlationID);
        const auto& error = refusal.payload.get<ProtocolError>();
        EXPECT_EQ(error.code, "bad_request");
        EXPECT_THAT(error.message, ::testing::StartsWith("decode failed: "));
        EXPECT_GT(error.message.size(), std::string("decode failed: ").size()) << error.message;
    }
}

// Pointer requests land where their normalised positions say on the target display.
TEST_F(DispatcherTest, PointerRequestsUseTheTargetDisplay) {
    struct Case {
        const char* what;
        Payload request;
        std::vector<InputEvent> events;
    };
    auto mouse = [](EventType type, double x, double y, MouseButton button = MouseButton::left) {
        InputEvent e;
        e.type = type;
        e.position = {x, y};
        e.button = button;
        return e;
    };
    poster_->setPointerLocation({10, 20});
    const std::vector<Case> cases = {
        {"move to the centre",
         Payload::inputMouseMove({{0.5, 0.5}}),
         {mouse(EventType::mouseMoved, 960, 540)}},
        {"move clamped into the unit square",
         Payload::inputMouseMove({{-3, 7}}),
         {mouse(EventType::mouseMoved, 0, 1080)}},
        {"right click at a position",
         Payload::inputClick({proto::Point{0.25, 1}, proto::MouseButton::right}),
         {mouse(EventType::rightMouseDown, 480, 1080, MouseButton::right),
          mouse(EventType::rightMouseUp, 480, 1080, MouseButton::right)}},
        {"click where the pointer is",
         Payload::inputClick({std::nullopt, proto::MouseButton::middle}),
         {mouse(EventType::otherMouseDown, 10, 20, MouseButton::center),
          mouse(EventType::otherMouseUp, 10, 20, MouseButton::center)}},
        {"drag",
         Payload::inputDrag({{0, 0}, {1, 0.5}, proto::MouseButton::left}),
         {mouse(EventType::leftMouseDown, 0, 0), mouse(EventType::leftMouseDragged, 1920, 540),
          mouse(EventType::leftMouseUp, 1920, 540)}},
        {"button down at a position: a move, then the press",
         Payload::inputMouseButton({proto::Point{0.5, 0}, proto::MouseButton::left, true}),
         {mouse(EventType::mouseMoved, 960, 0), mouse(EventType::leftMouseDown, 10, 20)}},
        {"button up without a position",
         Payload::inputMouseButton({std::nullopt, proto::MouseButton::left, false}),
         {mouse(EventType::leftMouseUp, 10, 20)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(call(c.request).payload, Payload::ack({}));
        EXPECT_EQ(poster_->takeEvents(), c.events);
    }
}

TEST_F(DispatcherTest, KeysTextAndScroll) {
    auto key = [](EventType type, std::uint16_t code) {
        InputEvent e;
        e.type = type;
        e.keyCode = code;
        return e;
    };
    auto wheel = [](std::int32_t vertical, std::int32_t horizontal) {
        InputEvent e;
        e.type = EventType::scrollWheel;
        e.wheel1 = vertical;
        e.wheel2 = horizontal;
        return e;
    };
    struct Case {
        Payload request;
        std::vector<InputEvent> events;
    };
    const std::vector<Case> cases = {
        {Payload::inputKey({36, proto::KeyAction::down}), {key(EventType::keyDown, 36)}},
        {Payload::inputKey({36, proto::KeyAction::up}), {key(EventType::keyUp, 36)}},
        {Payload::inputKey({0, proto::KeyAction::press}),
         {key(EventType::keyDown, 0), key(EventType::keyUp, 0)}},
        {Payload::inputScroll({1.9, -2.7}), {wheel(-2, 1)}},
        // Beyond the 32-bit range: clamped, and the agent keeps serving.
        {Payload::inputScroll({1e12, -1e300}), {wheel(INT32_MIN, INT32_MAX)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(proto::rawValue(c.request.messageType()));
        EXPECT_EQ(call(c.request).payload, Payload::ack({}));
        EXPECT_EQ(poster_->takeEvents(), c.events);
    }
    EXPECT_EQ(call(Payload::inputText({"héllo"})).payload, Payload::ack({}));
    const auto typed = poster_->takeEvents();
    ASSERT_FALSE(typed.empty());
    EXPECT_EQ(typed.front().text, "héllo");
    EXPECT_EQ(call(Payload::inputMouseMoveBy({5, -5})).payload, Payload::ack({}));
    ASSERT_EQ(poster_->events().size(), 1u);
}

TEST_F(DispatcherTest, StreamRequestsMoveTheTargetDisplay) {
    using proto::CaptureMode;
    auto moveToOrigin = [&] {
        call(Payload::inputMouseMove({{0, 0}}));
        return poster_->takeEvents().at(0).position;
    };
    EXPECT_EQ(moveToOrigin(), (Point{0, 0}));

    proto::CaptureFrameRequest start{CaptureMode::startStream, 1280, 720, proto::VideoCodec::hevc,
                                     2};
    EXPECT_EQ(call(Payload::screenCaptureFrame(start)).payload, Payload::ack({}));
    EXPECT_EQ(stream_->starts().back(), start);
    EXPECT_EQ(moveToOrigin(), (Point{1920, 120}));

    // A failing start keeps the display and answers "internal".
    stream_->fail_ = true;
    EXPECT_EQ(errorOf(Payload::screenCaptureFrame({CaptureMode::startStream})),
              (ProtocolError{"internal", "capture refused"}));
    EXPECT_EQ(moveToOrigin(), (Point{1920, 120}));
    stream_->fail_ = false;

    // A start without a display means the main one again.
    call(Payload::screenCaptureFrame({CaptureMode::startStream}));
    EXPECT_EQ(moveToOrigin(), (Point{0, 0}));
    call(Payload::screenCaptureFrame({CaptureMode::startStream, {}, {}, {}, 2}));
    call(Payload::screenCaptureFrame({CaptureMode::stopStream}));
    EXPECT_EQ(moveToOrigin(), (Point{0, 0}));

    // A display that went away: the main display stands in.
    call(Payload::screenCaptureFrame({CaptureMode::startStream, {}, {}, {}, 99}));
    EXPECT_EQ(moveToOrigin(), (Point{0, 0}));

    EXPECT_EQ(errorOf(Payload::screenCaptureFrame({CaptureMode::single})),
              (ProtocolError{"unsupported", "single-frame mode not supported; use startStream"}));
    EXPECT_EQ(stream_->calls(),
              (std::vector<std::string>{"start", "start", "start", "start", "stop", "start"}));
}

TEST_F(DispatcherTest, AStreamNobodyHoldsOrViewsStopsAfterTheGrace) {
    using namespace std::chrono_literals;
    auto stops = [this] { return std::ranges::count(stream_->calls(), "stop"); };
    std::atomic<bool> viewed = true;
    dispatcher().setStreamViewed([&viewed] { return viewed.load(); });
    // Two connections started it; one of them left, then the other, while a viewer watches.
    dispatcher().holdStream(true);
    dispatcher().holdStream(true);
    dispatcher().holdStream(false);
    dispatcher().holdStream(false);
    std::this_thread::sleep_for(Dispatcher::kStreamGrace + 500ms);
    EXPECT_EQ(stops(), 0);
    // The viewer leaves too.
    viewed = false;
    EXPECT_TRUE(testing::waitUntil([&] { return stops() == 1; }, Dispatcher::kStreamGrace + 2s));
    // A connection that comes back within the grace keeps the stream.
    dispatcher().holdStream(true);
    dispatcher().holdStream(false);
    dispatcher().holdStream(true);
    std::this_thread::sleep_for(Dispatcher::kStreamGrace + 500ms);
    EXPECT_EQ(stops(), 1);
}

TEST_F(DispatcherTest, WithoutStreamControllerCaptureIsUnsupported) {
    stream_.reset();
    for (auto mode : {proto::CaptureMode::single, proto::CaptureMode::startStream,
                      proto::CaptureMode::stopStream}) {
        EXPECT_EQ(errorOf(Payload::screenCaptureFrame({mode})),
                  (ProtocolError{"unsupported", "screen streaming controller not configured"}));
    }
}

TEST_F(DispatcherTest, ClipboardContentBothWays) {
    using Content = proto::ClipboardContent;
    struct Read {
        std::function<void()> set;
        Content expected;
    };
    const std::vector<Read> reads = {
        {[&] { pasteboard_->text = "words"; }, Content::fromText("words")},
        {[&] {
             pasteboard_->imagePNG = Bytes{1, 2, 3};
         },
         Content::fromImage({1, 2, 3})},
        {[&] {
             pasteboard_->file = PasteboardFile{"a.txt", {4, 5}};
         },
         Content::fromFile("a.txt", {4, 5})},
        {[] {}, Content::empty()},
    };
    for (const auto& read : reads) {
        pasteboard_->text.reset();
        pasteboard_->imagePNG.reset();
        pasteboard_->file.reset();
        read.set();
        EXPECT_EQ(call(Payload::clipboardGet({})).payload,
                  Payload::clipboardContent(read.expected));
    }

    struct Write {
        Content content;
        std::vector<std::string> calls;
    };
    const std::vector<Write> writes = {
        {Content::fromText(""), {"writeText"}},
        {Content::fromImage({9}), {"writeImagePNG"}},
        {Content::fromFile("b.bin", {7}), {"writeFile"}},
        {Content{Content::Kind::file, std::nullopt, std::nullopt, "no-data.bin", std::nullopt}, {}},
        {Content{Content::Kind::text, std::nullopt, Bytes{1}, std::nullopt, std::nullopt}, {}},
        {Content::empty(), {}},
    };
    for (const auto& write : writes) {
        pasteboard_->calls.clear();
        EXPECT_EQ(call(Payload::clipboardSet(write.content)).payload, Payload::ack({}));
        EXPECT_EQ(pasteboard_->calls, write.calls);
    }
    EXPECT_EQ(pasteboard_->file, (PasteboardFile{"b.bin", {7}}));
}

TEST_F(DispatcherTest, FileRequests) {
    { std::ofstream(path("a.txt")) << "0123456789"; }
    std::filesystem::create_directory(path("dir"));

    const auto listing = call(Payload::fileList({directory_.string()}));
    const auto& list = listing.payload.get<proto::FileListResult>();
    EXPECT_EQ(list.path, directory_.string());
    EXPECT_EQ(list.entries,
              (std::vector<proto::FileEntry>{{"dir", path("dir"), true, list.entries.at(0).size},
                                             {"a.txt", path("a.txt"), false, 10}}));

    const auto download = call(Payload::fileDownload({path("a.txt"), 4, 3}));
    EXPECT_EQ(download.payload,
              Payload::fileDownloadResult({path("a.txt"), Bytes{'4', '5', '6'}, 4, 10, false}));
    const auto rest = call(Payload::fileDownload({path("a.txt"), 7, std::nullopt}));
    EXPECT_EQ(rest.payload,
              Payload::fileDownloadResult({path("a.txt"), Bytes{'7', '8', '9'}, 7, 10, true}));

    EXPECT_EQ(call(Payload::fileUpload({path("up.bin"), Bytes{1, 2}, 0, false})).payload,
              Payload::ack({}));
    EXPECT_EQ(call(Payload::fileUpload({path("up.bin"), Bytes{3}, 2, true})).payload,
              Payload::ack({}));
    EXPECT_EQ(std::filesystem::file_size(path("up.bin")), 3u);

    EXPECT_EQ(call(Payload::fileMove({path("up.bin"), path("moved.bin")})).payload,
              Payload::ack({}));
    EXPECT_TRUE(std::filesystem::exists(path("moved.bin")));
    EXPECT_EQ(call(Payload::fileRemove({path("moved.bin")})).payload, Payload::ack({}));
    EXPECT_FALSE(std::filesystem::exists(path("moved.bin")));
}

TEST_F(DispatcherTest, ListingUnderTheHomeDirectoryKeepsThePathAsSent) {
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", directory_.c_str(), 1);
    std::filesystem::create_directory(path("inside"));
    const auto listing = call(Payload::fileList({"~"}));
    if (oldHome) ::setenv("HOME", saved.c_str(), 1);
    const auto& list = listing.payload.get<proto::FileListResult>();
    EXPECT_EQ(list.path, "~");
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].name, "inside");
}

TEST_F(DispatcherTest, ServiceFailuresAreInternalErrorsAndLogged) {
    ::testing::internal::CaptureStderr();
    const auto error = errorOf(Payload::fileList({path("missing")}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "internal");
    EXPECT_THAT(error->message, ::testing::HasSubstr(path("missing")));
    EXPECT_THAT(log,
                ::testing::HasSubstr("router: dispatch failed for file.list: " + error->message));

    EXPECT_EQ(errorOf(Payload::fileRemove({path("missing")}))->code, "internal");
    EXPECT_EQ(errorOf(Payload::fileMove({path("missing"), path("other")}))->code, "internal");
    EXPECT_EQ(errorOf(Payload::terminalRun({"true", "/nonexistent/shell"}))->code, "internal");
    // A text longer than the input service types is refused whole.
    const auto tooLong =
        errorOf(Payload::inputText({std::string(InputService::kMaxTextBytes + 1, 'a')}));
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->code, "internal");
    EXPECT_THAT(tooLong->message, ::testing::HasSubstr("too long"));
    EXPECT_TRUE(poster_->events().empty());
    // The next request is served as usual.
    EXPECT_EQ(call(Payload::ping({})).payload, Payload::ack({}));
}

// Every request routed to a service reaches it: without the service it is answered "internal"
// with the service's name (never refused as a response type).
TEST_F(DispatcherTest, MissingServicesAnswerInternal) {
    services_ = {};
    const std::vector<std::pair<Payload, std::string>> cases = {
        {Payload::fileList({"/"}), "file-service"},
        {Payload::fileMove({"/a", "/b"}), "file-service"},
        {Payload::fileRemove({"/a"}), "file-service"},
        {Payload::fileDownload({"/a", 0, std::nullopt}), "file-service"},
        {Payload::fileUpload({"/a", Bytes{1}, 0, true}), "file-service"},
        {Payload::terminalRun({"true", std::nullopt}), "terminal-service"},
        {Payload::inputMouseMove({{0, 0}}), "input-service"},
        {Payload::inputMouseMoveBy({1, 1}), "input-service"},
        {Payload::inputClick({std::nullopt, proto::MouseButton::left}), "input-service"},
        {Payload::inputKey({0, proto::KeyAction::press}), "input-service"},
        {Payload::inputText({"a"}), "input-service"},
        {Payload::inputScroll({0, 1}), "input-service"},
        {Payload::inputDrag({{0, 0}, {1, 1}, proto::MouseButton::left}), "input-service"},
        {Payload::inputMouseButton({std::nullopt, proto::MouseButton::left, true}),
         "input-service"},
        {Payload::screenListDisplays({}), "screen-service"},
        {Payload::clipboardGet({}), "clipboard-service"},
        {Payload::clipboardSet(proto::ClipboardContent::fromText("a")), "clipboard-service"},
    };
    for (const auto& [payload, service] : cases) {
        EXPECT_EQ(errorOf(payload), (ProtocolError{"internal", service + " is not running"}))
            << proto::rawValue(payload.messageType());
    }
    EXPECT_EQ(call(Payload::ping({})).payload, Payload::ack({}));
}

TEST_F(DispatcherTest, CommandsRunWithTheRequestedOrDefaultShell) {
    const auto result = call(Payload::terminalRun({"echo out; echo err >&2; exit 3", "/bin/sh"}));
    EXPECT_EQ(result.payload, Payload::terminalRunResult({3, "out\n", "err\n"}));
    const auto defaulted = call(Payload::terminalRun({"echo $0", std::nullopt}));
    const auto& run = defaulted.payload.get<proto::TerminalRunResult>();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(std::filesystem::path(run.stdout.substr(0, run.stdout.size() - 1)).filename(),
              std::filesystem::path(defaultShell()).filename());
}

// A request waiting on one service does not hold back requests for the others.
TEST_F(DispatcherTest, RequestsInterleaveAtServiceCalls) {
    // A command that says it runs, then runs until the test lets it end.
    const std::string running = path("running"), go = path("go");
    auto slow = Envelope::request(Payload::terminalRun(
        {"touch '" + running + "'; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo done",
         "/bin/sh"}));
    auto pending = asio::co_spawn(io_, handled(dispatcher(), slow), asio::use_future);
    ASSERT_TRUE(testing::waitUntil([&] { return std::filesystem::exists(running); }, 10s));

    auto others = std::async(std::launch::async, [this] {
        EXPECT_EQ(call(Payload::ping({})).payload, Payload::ack({}));
        EXPECT_EQ(call(Payload::inputMouseMove({{0.5, 0.5}})).payload, Payload::ack({}));
        EXPECT_EQ(call(Payload::fileList({directory_.string()})).payload.messageType(),
                  MessageType::fileListResult);
    });
    const bool answered = others.wait_for(10s) == std::future_status::ready;
    const bool stillRunning = pending.wait_for(0s) == std::future_status::timeout;
    std::ofstream{go};  // the command ends (and so would requests held behind it)
    EXPECT_TRUE(answered) << "the other requests waited for the command";
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(pending.get()->payload.get<proto::TerminalRunResult>().stdout, "done\n");
}

// A pointer request routed while a start is still waiting on the controller uses the display
// of before.
TEST_F(DispatcherTest, PointerDuringAPendingStartUsesThePreviousDisplay) {
    stream_->hold_ = true;
    auto start = Envelope::request(
        Payload::screenCaptureFrame({proto::CaptureMode::startStream, {}, {}, {}, 2}));
    auto pending = asio::co_spawn(io_, handled(dispatcher(), start), asio::use_future);
    stream_->started_.get_future().wait();
    call(Payload::inputMouseMove({{0, 0}}));
    EXPECT_EQ(poster_->takeEvents().at(0).position, (Point{0, 0}));
    stream_->release_.set_value();
    EXPECT_EQ(pending.get()->payload, Payload::ack({}));
    call(Payload::inputMouseMove({{0, 0}}));
    EXPECT_EQ(poster_->takeEvents().at(0).position, (Point{1920, 120}));
}

// The display list and the pointer geometry from a real X server.
TEST_F(DispatcherTest, DisplaysFromTheXServer) {
    testing::XvfbServer server(800, 600);
    auto display = std::make_shared<x11::X11Display>(server.displayName());
    services_.screen = std::make_shared<ScreenService>(display);
    services_.displays = display;
    services_.input = std::make_shared<InputService>(poster_, display);

    const auto reply = call(Payload::screenListDisplays({}));
    const auto& list = reply.payload.get<proto::DisplayListResult>();
    ASSERT_EQ(list.displays.size(), 1u);
    EXPECT_EQ(list.displays[0].width, 800);
    EXPECT_EQ(list.displays[0].height, 600);
    EXPECT_TRUE(list.displays[0].isMain);

    call(Payload::inputMouseMove({{0.5, 0.25}}));
    EXPECT_EQ(poster_->takeEvents().at(0).position, (Point{400, 150}));
}

}  // namespace
}  // namespace harrowlin::agent
