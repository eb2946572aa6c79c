#pragma once

// An io_context run by a few threads of its own for as long as the object lives: the networking
// threads of a server or an agent inside a test or a benchmark.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace harrowlin::testing {

class IoRunner {
  public:
    explicit IoRunner(int threads = 2) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~IoRunner() {
        work_.reset();
        io.stop();
        for (auto& thread : threads_) thread.join();
    }
    IoRunner(const IoRunner&) = delete;
    IoRunner& operator=(const IoRunner&) = delete;

    boost::asio::io_context io;

  private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        io.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace harrowlin::testing
