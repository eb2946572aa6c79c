#include "harrowlin/session/connection_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/envelope.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/screen/screen_stream_controller.h"
#include "harrowlin/testing/io_runner.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;
using protocol::Envelope;
using protocol::Payload;

// A shell that prints and ends at once, while the connection's own thread is held up after the
// terminal opened: the peer still hears of the session before its output and its exit.
TEST(ConnectionContextTest, TheOpenedReplyGoesOutBeforeAnythingOfTheSession) {
    testing::TemporaryHome home;
    asio::io_context io;  // the connection's, run by this thread
    asio::thread_pool terminals(1);
    Dispatcher::Services services;
    auto dispatcher = std::make_shared<Dispatcher>(io.get_executor(), services, nullptr);

    // What goes to the peer, in order: what is pushed, and the reply once process() returns it
    // (the transport sends it then).
    std::mutex mutex;
    std::vector<std::string> sent;
    auto record = [&](const Envelope& envelope) {
        std::lock_guard lock(mutex);
        sent.emplace_back(protocol::rawValue(envelope.payload.messageType()));
    };
    auto context = std::make_shared<ConnectionContext>(dispatcher, std::nullopt, nullptr, record,
                                                       "test", terminals.get_executor());
    const auto open =
        protocol::encodeEnvelope(Envelope::request(Payload::terminalOpen({"/bin/echo", 80, 24})));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto reply = co_await context->process(open);
            if (reply) record(*reply);
        },
        asio::detached);
    asio::post(io, [] { std::this_thread::sleep_for(300ms); });
    io.run();

    auto both = [&] {
        std::lock_guard lock(mutex);
        return std::count(sent.begin(), sent.end(), "terminal.opened") == 1 &&
               std::count(sent.begin(), sent.end(), "terminal.exit") == 1;
    };
    ASSERT_TRUE(testing::waitUntil(both));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(sent.front(), "terminal.opened");
        EXPECT_EQ(sent.back(), "terminal.exit");
    }
    // Not under the lock: the sessions send under their own, and record() takes this one.
    context->closeAllSessions();
}

// Records the stream's starts and stops; a start waits, off the dispatcher, while the gate is
// closed.
class GatedStreamController final : public ScreenStreamController {
  public:
    asio::awaitable<void> startStream(protocol::CaptureFrameRequest) override {
        std::shared_future<void> gate;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("start");
            gate = gate_;
        }
        auto wait = [gate] { gate.wait(); };
        co_await runOn(waiting_.get_executor(), std::move(wait));
    }
    asio::awaitable<void> stopStream() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("stop");
        co_return;
    }

    // Starts from now on wait until open().
    void close() {
        std::lock_guard lock(mutex_);
        release_ = std::promise<void>();
        gate_ = release_.get_future().share();
    }
    void open() {
        std::lock_guard lock(mutex_);
        release_.set_value();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::promise<void> release_;
    std::shared_future<void> gate_ = [] {
        std::promise<void> open;
        open.set_value();
        return open.get_future().share();
    }();
    asio::thread_pool waiting_{1};
};

// Connections to one dispatcher with a stream controller that the test holds up.
class StreamHoldTest : public ::testing::Test {
  protected:
    std::shared_ptr<ConnectionContext> connect() {
        return std::make_shared<ConnectionContext>(
            dispatcher_, std::nullopt, nullptr, [](const Envelope&) {}, "test",
            runner_.io.get_executor());
    }

    // Starts the stream through the connection; the future gives the reply's type.
    std::future<std::string> start(const std::shared_ptr<ConnectionContext>& context) {
        auto request = protocol::encodeEnvelope(
            Envelope::request(Payload::screenCaptureFrame({protocol::CaptureMode::startStream})));
        auto processing = [](std::shared_ptr<ConnectionContext> context,
                             protocol::Bytes request) -> asio::awaitable<std::string> {
            auto reply = co_await context->process(std::move(request));
            co_return reply ? std::string(protocol::rawValue(reply->payload.messageType()))
                            : std::string("none");
        };
        return asio::co_spawn(runner_.io, processing(context, std::move(request)),
                              asio::use_future);
    }

    long count(const std::string& call) { return std::ranges::count(stream_->calls(), call); }

    testing::IoRunner runner_;
    std::shared_ptr<GatedStreamController> stream_ = std::make_shared<GatedStreamController>();
    std::shared_ptr<Dispatcher> dispatcher_ =
        std::make_shared<Dispatcher>(runner_.io.get_executor(), Dispatcher::Services{}, stream_);
};

// The last connection that held the stream left; another one starts it again, and that start is
// still under way when the grace of the first ends. It is acknowledged, and its stream runs on.
TEST_F(StreamHoldTest, AStartUnderWayWhenTheGraceEndsLeavesItsStreamRunning) {
    auto first = connect();
    ASSERT_EQ(start(first).get(), "ack");
    first->closeAllSessions();

    stream_->close();
    auto second = connect();
    auto starting = start(second);
    ASSERT_TRUE(testing::waitUntil([&] { return count("start") == 2; }));
    // The grace ends while the start waits.
    std::this_thread::sleep_for(Dispatcher::kStreamGrace + 1s);
    stream_->open();
    EXPECT_EQ(starting.get(), "ack");
    EXPECT_EQ(count("stop"), 0) << "an acknowledged start was stopped";
    second->closeAllSessions();
}

// A connection that ends while its start is under way holds nothing once the start is done: the
// stream stops after the grace, as for any connection that left.
TEST_F(StreamHoldTest, AConnectionThatEndsWhileItsStartRunsHoldsNothing) {
    stream_->close();
    auto gone = connect();
    auto starting = start(gone);
    ASSERT_TRUE(testing::waitUntil([&] { return count("start") == 1; }));
    gone->closeAllSessions();
    stream_->open();
    EXPECT_EQ(starting.get(), "ack");
    EXPECT_TRUE(
        testing::waitUntil([&] { return count("stop") == 1; }, Dispatcher::kStreamGrace + 5s))
        << "the stream of a connection that left runs on for nobody";
}

}  // namespace
}  // namespace harrowlin::agent
