#pragma once

// The few building blocks through which actors and services meet: a serial executor with a thread
// of its own, the hop that runs an operation there and resumes the caller on its own executor, and
// a blocking wait for code outside any executor (program entry, tests).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <type_traits>
#include <utility>

namespace harrowlin {

namespace asio = boost::asio;

// Runs posted work one item at a time on one thread of its own, so that a blocking service
// (file I/O, child processes, X11 round trips) never holds a networking thread.
class SerialQueue {
public:
    SerialQueue() : pool_(1) {}
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Waits for the work already posted, then ends the thread.
    ~SerialQueue() { pool_.join(); }

    asio::any_io_executor executor() { return pool_.get_executor(); }

private:
    asio::thread_pool pool_;
};

// Runs fn() on ex and resumes the awaiting coroutine on its own executor with fn's result or
// exception. One hop costs a thread wake-up: hop once per request or frame, never per byte.
template <class F>
auto runOn(asio::any_io_executor ex, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        ex, [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
}

// Runs an awaitable operation to completion on a private io_context and returns its result.
// For callers outside any executor only; never call it from an executor's thread.
template <class T>
T blockingWait(asio::awaitable<T> op) {
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, std::move(op), asio::use_future);
    ctx.run();
    return result.get();
}

}  // namespace harrowlin
