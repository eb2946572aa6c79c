#include "connection_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/envelope.h"
#include "harrowlin/router/dispatcher.h"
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

}  // namespace
}  // namespace harrowlin::agent
