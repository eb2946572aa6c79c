#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "harrowlin/account/account_storage.h"

namespace harrowlin::account {

namespace asio = boost::asio;

// The database is too busy to take a call now: the request is answered 503 and may be tried again.
class DatabaseBusy : public StorageError {
  public:
    using StorageError::StorageError;
};

// The threads on which the service's database calls run, so that a call waiting on the database
// (a lock another process holds, a slow server) never holds a thread that answers requests. Its
// queue has a bound: a call beyond it is refused at once, and a call that waited in the queue
// longer than `maxWait` is refused instead of run, so that every request has an end in time.
class DatabasePool {
  public:
    DatabasePool(std::size_t threads, std::size_t maxQueued, std::chrono::milliseconds maxWait);
    DatabasePool(const DatabasePool&) = delete;
    DatabasePool& operator=(const DatabasePool&) = delete;
    // Waits for the calls under way; calls still queued are dropped with their callers.
    ~DatabasePool();

    // Runs job() on the pool and resumes the caller on its own executor with the result or the
    // exception; throws DatabaseBusy when the queue is full or the call waited too long. Inside a
    // coroutine, name the job before awaiting: `auto job = [&] {...}; co_await
    // run(std::move(job));`
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run(F job) {
        // Not a coroutine itself, so that job is moved into the frame of call() outside any
        // co_await expression.
        return asio::co_spawn(pool_, call(std::move(job), admit(), Clock::now()),
                              asio::use_awaitable);
    }

    // Waits for the calls under way and drops the queued ones.
    void shutDown();

  private:
    using Clock = std::chrono::steady_clock;

    // One call counted against the queue's bound until it ends.
    class Admission {
      public:
        explicit Admission(std::atomic<std::size_t>* pending) : pending_(pending) {}
        Admission(Admission&& other) noexcept : pending_(std::exchange(other.pending_, nullptr)) {}
        Admission& operator=(Admission&&) = delete;
        ~Admission() {
            if (pending_) --*pending_;
        }

      private:
        std::atomic<std::size_t>* pending_;
    };

    Admission admit();
    void checkWait(Clock::time_point queuedAt) const;

    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> call(F job, [[maybe_unused]] Admission admission,
                                                   Clock::time_point queuedAt) {
        checkWait(queuedAt);
        co_return job();
    }

    const std::size_t capacity_;
    const std::chrono::milliseconds maxWait_;
    std::atomic<std::size_t> pending_ = 0;
    asio::thread_pool pool_;
};

}  // namespace harrowlin::account
