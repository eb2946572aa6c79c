#include "harrowlin/app/background_executor.h"

#include "harrowlin/core/shared_while_held.h"
#include "harrowlin/net/thread_check.h"

namespace harrowlin::app {

// The threads behind every executor; joined, once the last executor is gone, after the work that
// the operations left behind (a timer being cancelled, say) has run.
class BackgroundExecutor::Threads {
  public:
    Threads() : pool_(2) {}
    ~Threads() { pool_.join(); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  private:
    asio::thread_pool pool_;
};

BackgroundExecutor::BackgroundExecutor()
    : threads_(sharedWhileHeld<Threads>()), strand_(asio::make_strand(threads_->executor())) {}

BackgroundExecutor::~BackgroundExecutor() {
    // A controller ends on the main thread, never on these threads, which would wait for
    // themselves.
    checkThread(!strand_.running_in_this_thread(), "off the executor's own work");
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
}

void BackgroundExecutor::started() {
    const std::lock_guard lock(mutex_);
    ++inFlight_;
}

void BackgroundExecutor::finished() {
    const std::lock_guard lock(mutex_);
    if (--inFlight_ == 0) idle_.notify_all();
}

}  // namespace harrowlin::app
