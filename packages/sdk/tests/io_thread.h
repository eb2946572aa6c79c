#pragma once

// An io_context run by one thread for a test, and a way to run an SDK operation there from the
// test's own thread with a time-out, or against a timer as an application cancels one.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "harrowlin/sdk/async_queue.h"
#include "harrowlin/sdk/sdk_error.h"

namespace harrowlin::sdk::testing {

class IoThread {
  public:
    IoThread() : thread_([this] { io_.run(); }) {}
    ~IoThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs op on the thread and returns its result or throws its error; std::runtime_error when it
    // takes longer than timeout.
    template <class T>
    T run(asio::awaitable<T> op, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto result = start(std::move(op));
        if (result.wait_for(timeout) != std::future_status::ready)
            throw std::runtime_error("the operation did not end in time");
        return result.get();
    }

    // Starts op on the thread; its future gives the outcome.
    template <class T>
    std::future<T> start(asio::awaitable<T> op) {
        return asio::co_spawn(io_, std::move(op), asio::use_future);
    }

    // Runs `co_await (op || timer)` with a timer of `after` on the thread; true when the timer
    // ended it (op was cancelled), false when op finished first. op's error is thrown.
    template <class T>
    bool runAgainstTimer(asio::awaitable<T> op, std::chrono::milliseconds after) {
        auto race = [](asio::awaitable<T> op,
                       std::chrono::milliseconds after) -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, after);
            auto wait = timer.async_wait(asio::use_awaitable);
            auto either = std::move(op) || std::move(wait);
            auto outcome = co_await std::move(either);
            co_return outcome.index() == 1;
        };
        return run(race(std::move(op), after), after + std::chrono::seconds(20));
    }

  private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_;
};

// The future's value; std::runtime_error when it is not ready within timeout.
template <class T>
T ready(std::future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (future.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("not answered in time");
    return future.get();
}

// The case of the SDKError that the future's operation threw; nothing when it did not throw.
template <class T>
std::optional<SDKError::Case> errorCase(
    std::future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    try {
        ready(future, timeout);
    } catch (const SDKError& error) {
        return error.kind();
    }
    return std::nullopt;
}

}  // namespace harrowlin::sdk::testing
