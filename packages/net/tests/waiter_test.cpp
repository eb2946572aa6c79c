// The hand-off from a callback to a coroutine, on an io_context that several threads run
// (no strand): the coroutine may continue on one thread while the thread that suspended it, or
// the one that cancels it, is still at work. Meant for ThreadSanitizer as much as for the values.

#include "harrowlin/net/waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harrowlin::net {
namespace {

using namespace std::chrono_literals;

// An io_context run by four threads.
class ThreadPool {
  public:
    ThreadPool() {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ThreadPool() {
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    asio::io_context io_;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

// A thread of its own that resumes each waiter it is handed, as a socket's or libcurl's thread
// does, with the number it came with.
class Resumer {
  public:
    Resumer()
        : thread_([this] {
              std::unique_lock guard(lock_);
              for (;;) {
                  changed_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
                  if (waiting_.empty()) return;
                  auto [waiter, value] = std::move(waiting_.front());
                  waiting_.pop_front();
                  guard.unlock();
                  waiter.resume(value);
                  guard.lock();
              }
          }) {}
    ~Resumer() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    void hand(Waiter<int> waiter, int value) {
        {
            std::lock_guard guard(lock_);
            waiting_.emplace_back(std::move(waiter), value);
        }
        changed_.notify_one();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<Waiter<int>, int>> waiting_;
    bool stopping_ = false;
    std::thread thread_;  // last: it uses the fields above
};

// Another thread resumes the coroutine while the thread that suspended it is still inside the
// suspension (here held there on purpose), and the coroutine can be cancelled (its slot is
// connected): the coroutine continues only once its suspension is complete, with its value.
TEST(WaiterTest, AResumeFromAnotherThreadWaitsForTheSuspensionToEnd) {
    ThreadPool pool;
    Resumer resumer;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        asio::cancellation_signal cancel;
        auto park = [&resumer, round](Waiter<int> waiter) {
            resumer.hand(std::move(waiter), round);
            std::this_thread::sleep_for(1ms);  // the resumer gets there first
        };
        auto waiting = [park]() -> asio::awaitable<int> { co_return co_await suspend<int>(park); };
        auto result = asio::co_spawn(pool.io_, waiting(),
                                     asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(result.get(), round);
    }
}

// A cancellation ends the wait on one thread, and the coroutine continues on another while the
// cancellation's clean-up still runs on the first: the clean-up is never cut short under it.
TEST(WaiterTest, ACancelledWaitContinuesOnlyOnceItsCleanUpIsDone) {
    ThreadPool pool;
    constexpr int kRounds = 50;
    std::atomic<int> cleanUps = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Shared with the threads that park and cancel, which may still be at it when the
        // coroutine has ended.
        struct Round {
            asio::cancellation_signal cancel;
            std::mutex lock;
            std::condition_variable changed;
            std::optional<std::thread::id> parkedOn;
            std::vector<Waiter<int>> parked;  // kept, never resumed
        };
        auto shared = std::make_shared<Round>();
        auto park = [shared](Waiter<int> waiter) {
            std::lock_guard guard(shared->lock);
            shared->parked.push_back(std::move(waiter));
            shared->parkedOn = std::this_thread::get_id();
            shared->changed.notify_one();
        };
        // Holds something on the heap, and uses it after a pause.
        auto cleanUp = [&cleanUps, label = std::string(64, 'c')] {
            std::this_thread::sleep_for(1ms);
            if (label == std::string(64, 'c')) ++cleanUps;
        };
        auto waiting = [park, cleanUp]() -> asio::awaitable<int> {
            co_return co_await suspend<int>(park, cleanUp);
        };
        auto result =
            asio::co_spawn(pool.io_, waiting(),
                           asio::bind_cancellation_slot(shared->cancel.slot(), asio::use_future));
        std::thread::id suspender;
        {
            std::unique_lock guard(shared->lock);
            ASSERT_TRUE(
                shared->changed.wait_for(guard, 20s, [&] { return shared->parkedOn.has_value(); }));
            suspender = *shared->parkedOn;
        }
        // The cancellation comes from the thread that suspended the coroutine, once it is done
        // with the suspension, as Asio requires of whoever cancels.
        auto probe = std::make_shared<std::function<void()>>();
        *probe = [&pool, shared, suspender, weak = std::weak_ptr(probe)] {
            if (std::this_thread::get_id() == suspender) {
                shared->cancel.emit(asio::cancellation_type::terminal);
            } else if (auto again = weak.lock()) {
                asio::post(pool.io_, [again] { (*again)(); });
            }
        };
        asio::post(pool.io_, [probe] { (*probe)(); });
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        try {
            result.get();
            ADD_FAILURE() << "a cancelled wait returned a value";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code(), asio::error::operation_aborted);
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (cleanUps < round + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(cleanUps, round + 1) << "the clean-up of round " << round << " did not run";
    }
}

}  // namespace
}  // namespace harrowlin::net
