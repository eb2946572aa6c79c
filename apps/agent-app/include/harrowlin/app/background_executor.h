#pragma once

// How the main-thread controllers run the agent's and the network's awaitable operations: on a
// thread of their own, with the outcome handed back to the Qt main thread as an event.

#include <QMetaObject>
#include <QObject>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <thread>
#include <utility>

#include "harrowlin/core/async.h"
#include "harrowlin/core/error_description.h"

namespace harrowlin::app {

// One thread that runs awaitable operations for a controller. The destructor waits for the
// operations still in flight, so that nothing completes into a destroyed controller.
class BackgroundExecutor {
  public:
    BackgroundExecutor() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~BackgroundExecutor() {
        work_.reset();
        thread_.join();
    }
    BackgroundExecutor(const BackgroundExecutor&) = delete;
    BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs op here and calls done(failure, result) on context's thread (the main thread). The
    // context must outlive this executor, which holds for the controller that owns both.
    template <class T, class Done>
    void run(asio::awaitable<T> op, QObject* context, Done done) {
        asio::co_spawn(
            io_, std::move(op),
            [context, done = std::move(done)](std::exception_ptr failure, T result) mutable {
                QMetaObject::invokeMethod(
                    context,
                    [done = std::move(done), failure, result = std::move(result)]() mutable {
                        done(failure, std::move(result));
                    },
                    Qt::QueuedConnection);
            });
    }

    template <class Done>
    void run(asio::awaitable<void> op, QObject* context, Done done) {
        asio::co_spawn(io_, std::move(op),
                       [context, done = std::move(done)](std::exception_ptr failure) mutable {
                           QMetaObject::invokeMethod(
                               context,
                               [done = std::move(done), failure]() mutable { done(failure); },
                               Qt::QueuedConnection);
                       });
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace harrowlin::app
