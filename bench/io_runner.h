#pragma once

// An io_context run by a few threads for as long as the object lives, for the benchmarks.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace harrowlin::bench {

class Runner {
  public:
    explicit Runner(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runner() {
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }

    // Runs op on the threads and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future).get();
    }

    boost::asio::io_context io;

  private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        io.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace harrowlin::bench
