#pragma once

// The few building blocks through which actors and services meet: a serial executor on the
// process's blocking threads, the hop that runs an operation there and resumes the caller on its
// own executor, and a blocking wait for code outside any executor (program entry, tests).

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

// The threads on which the process's blocking work runs (file I/O, child processes, X11 round
// trips), so that it never holds a networking thread. Made with the first queue and shared by
// every queue of the process; joined, once the last queue is gone, after the work left behind.
class BlockingPool {
  public:
    // Enough that a few queues blocked for long at once (a command running to its time limit,
    // the tailnet tool, a slow disk) leave threads for the others, input above all.
    static constexpr std::size_t kThreads = 4;

    BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // The running pool, made on first use; the queues hold it.
    static std::shared_ptr<BlockingPool> shared();

    asio::io_context::executor_type executor() { return context_.get_executor(); }

  private:
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;  // named "blocking"
};

// Runs posted work one item at a time, in order, on a strand of the blocking pool: a queue
// blocked in a call holds one of the pool's threads and delays only its own work.
class SerialQueue {
  public:
    SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Waits for the work already posted. Never on the blocking threads, where it could wait for
    // the thread it holds.
    ~SerialQueue();

    asio::any_io_executor executor() { return strand_; }
    // Whether the caller runs on this queue (in Asio's spelling, for assertOnStrand).
    bool running_in_this_thread() const noexcept { return strand_.running_in_this_thread(); }

  private:
    std::shared_ptr<BlockingPool> pool_;
    asio::strand<asio::io_context::executor_type> strand_;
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
// g++ 12 destroys a class prvalue that is materialized inside a co_await expression at the wrong
// address (a double free for a lambda capturing a std::string or a shared_ptr). Inside a
// coroutine, give runOn a named function object: `auto work = [...] {...};
// co_await runOn(ex, std::move(work));`. Lambdas capturing only pointers and numbers are safe.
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
