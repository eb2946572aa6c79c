/*
 * Tests Event on an io_context driven by poll(): a notify resumes every coroutine waiting at that
 * moment and is not kept for later waiters, and cancelling one waiter ends it alone with
 * operation_aborted. A work guard keeps poll() usable after a waiter has finished.
 */
#include "harrowlin/net/event.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>

namespace harrowlin::net {
namespace {

namespace asio = boost::asio;

// A coroutine that waits on the event once; what became of it.
struct Waiter {
    // Set only when wait() returns normally; a cancelled waiter leaves it false.
    bool resumed = false;
    // Set whenever the coroutine ends, with failure holding its exception if it threw.
    bool done = false;
    std::exception_ptr failure;
};

// The slot is bound to the completion handler, so emitting on its signal cancels the awaited
// wait(); the default slot is unconnected, and such a waiter cannot be cancelled.
void startWaiting(asio::io_context& io, Event& event, Waiter& waiter,
                  asio::cancellation_slot slot = {}) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await event.wait();
            waiter.resumed = true;
        },
        asio::bind_cancellation_slot(slot, [&](std::exception_ptr failure) {
            waiter.done = true;
            waiter.failure = failure;
        }));
}

TEST(EventTest, ANotifyResumesEveryWaiterAndIsNotRemembered) {
    asio::io_context io;
    const auto work = asio::make_work_guard(io);  // poll() again after a waiter ended
    Event event(io.get_executor());
    event.notify();  // nobody waits: lost
    Waiter first, second;
    startWaiting(io, event, first);
    startWaiting(io, event, second);
    // poll() runs both coroutines up to their wait and returns, so neither has ended: the earlier
    // notify was not stored.
    io.poll();
    EXPECT_FALSE(first.done);
    EXPECT_FALSE(second.done);

    event.notify();
    io.poll();
    EXPECT_TRUE(first.resumed);
    EXPECT_TRUE(second.resumed);
    EXPECT_FALSE(first.failure);

    // The event waits again for the next one.
    Waiter later;
    startWaiting(io, event, later);
    io.poll();
    EXPECT_FALSE(later.done);
    event.notify();
    io.poll();
    EXPECT_TRUE(later.resumed);
}

TEST(EventTest, ACancelledWaiterEndsWithTheOthersStillWaiting) {
    asio::io_context io;
    const auto work = asio::make_work_guard(io);  // poll() again after a waiter ended
    Event event(io.get_executor());
    asio::cancellation_signal signal;
    Waiter cancelled, other;
    startWaiting(io, event, cancelled, signal.slot());
    startWaiting(io, event, other);
    io.poll();

    // A terminal cancellation of one waiter must end its wait with operation_aborted without
    // waking the other.
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(cancelled.done);
    EXPECT_FALSE(cancelled.resumed);
    ASSERT_TRUE(cancelled.failure);
    try {
        std::rethrow_exception(cancelled.failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_FALSE(other.done);

    // The other waiter is still registered, so this notify resumes it normally.
    event.notify();
    io.poll();
    EXPECT_TRUE(other.resumed);
}

}  // namespace
}  // namespace harrowlin::net
