#include "harrowlin/core/async.h"

#include <pthread.h>

#include <future>

#include "harrowlin/core/shared_while_held.h"
#include "harrowlin/core/thread_check.h"

namespace harrowlin {

BlockingPool::BlockingPool() : work_(context_.get_executor()) {
    threads_.reserve(kThreads);
    for (std::size_t i = 0; i < kThreads; ++i)
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "blocking");
            context_.run();
        });
}

BlockingPool::~BlockingPool() {
    checkThread(!context_.get_executor().running_in_this_thread(), "off the blocking threads");
    // The threads end once the work left behind has run.
    work_.reset();
    for (auto& thread : threads_) thread.join();
}

std::shared_ptr<BlockingPool> BlockingPool::shared() {
    return sharedWhileHeld<BlockingPool>();
}

SerialQueue::SerialQueue()
    : pool_(BlockingPool::shared()), strand_(asio::make_strand(pool_->executor())) {}

SerialQueue::~SerialQueue() {
    // On a blocking thread it could wait for a thread that it holds itself.
    checkThread(!pool_->executor().running_in_this_thread(), "off the blocking threads");
    // The strand runs in order, so the work posted before this marker has run once it does. The
    // marker holds the promise, which so outlives its own set_value.
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    asio::post(strand_, [drained] { drained->set_value(); });
    done.wait();
}

}  // namespace harrowlin
