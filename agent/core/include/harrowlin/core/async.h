#pragma once

// The few building blocks through which actors and services meet: a serial executor with a
// thread of its own for blocking work, the hop that runs an operation there and resumes the caller
// on its own executor, and a blocking wait for code outside any executor (program entry, tests).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace harrowlin {

namespace asio = boost::asio;

// Runs posted work one item at a time, in order, on a thread of its own. A queue blocked in a call
// (a command that runs for minutes, a clipboard owner that answers slowly, an X round trip) holds
// only that thread: however many queues are blocked at once, the others still run their work.
// Each service has its own queue, so one client's slow work never holds another service.
class SerialQueue {
  public:
    SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Runs the work already posted and whatever it still waits for, then ends the thread. Never on
    // the queue's own thread, which it would wait for.
    ~SerialQueue();

    asio::any_io_executor executor() { return executor_; }
    // Whether the caller runs on this queue (in Asio's spelling, for assertOnStrand).
    bool running_in_this_thread() const noexcept { return executor_.running_in_this_thread(); }

  private:
    asio::io_context context_{1};
    const asio::io_context::executor_type executor_ = context_.get_executor();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;  // named "blocking"; last, so that it starts once the rest exists
};

namespace detail {
template <class F>
asio::awaitable<std::invoke_result_t<F&>> invokeAwaitable(F fn) {
    co_return fn();
}
}  // namespace detail

// Runs fn() on ex and resumes the awaiting coroutine on its own executor with fn's result or
// exception. One hop costs a thread wake-up: hop once per request or frame, never per byte.
//
// g++ 12 destroys a closure or aggregate prvalue built inside a co_await expression at the wrong
// address (a double free when it holds a string or a shared_ptr): name it first, `auto work =
// [...] {...}; co_await runOn(ex, std::move(work));`. This is the one note on it in the tree. A
// public type that callers build inline declares a constructor, so that it is no aggregate.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runOn(asio::any_io_executor ex, F fn) {
    // Not a coroutine itself, so that fn is moved into the frame of invokeAwaitable by its move
    // constructor, outside any co_await expression.
    return asio::co_spawn(std::move(ex), detail::invokeAwaitable(std::move(fn)),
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
