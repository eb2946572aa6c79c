#pragma once

// An io_context run by one thread for a test, and a way to run an SDK operation there from the
// test's own thread with a time-out.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "harrowlin/sdk/async_queue.h"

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

  private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_;
};

}  // namespace harrowlin::sdk::testing
