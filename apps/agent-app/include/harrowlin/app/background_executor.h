#pragma once

// How the main-thread controllers run the agent's and the network's awaitable operations and
// their blocking calls: each controller on a background thread of its own, with the outcome
// handed back to the Qt main thread as an event.

#include <QMetaObject>
#include <QObject>
#include <boost/asio/post.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "harrowlin/core/async.h"
#include "harrowlin/core/error_description.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace harrowlin::app {

namespace detail {

#if defined(__SANITIZE_THREAD__)
// Stands for the lock of Qt's event queue in what ThreadSanitizer is told.
inline char queuedCalls;
inline void handOver() {
    __tsan_release(&queuedCalls);
}
inline void takeOver() {
    __tsan_acquire(&queuedCalls);
}
#else
inline void handOver() {}
inline void takeOver() {}
#endif

// A call queued for the main thread. Qt's event queue, built without ThreadSanitizer, passes it
// under a lock that the sanitizer does not see, and would leave it taking what the call carries
// for a race; so the hand-off is declared to it as that lock's release and acquire. The last move
// (into Qt's event) and the end of the call release; the call and the destruction, on whichever
// thread Qt drops the event, acquire.
template <class F>
class QueuedCall {
  public:
    explicit QueuedCall(F f) : f_(std::move(f)) {}
    QueuedCall(QueuedCall&& other) : f_(std::move(other.f_)) { handOver(); }
    QueuedCall& operator=(QueuedCall&&) = delete;
    ~QueuedCall() { takeOver(); }

    void operator()() {
        takeOver();
        f_();
        handOver();
    }

  private:
    F f_;
};

}  // namespace detail

// A serial queue of awaitable operations and blocking calls for a controller, on a SerialQueue
// of its own (its own thread), with each outcome handed back to the Qt main thread. One
// controller's queue blocked in a call (a keyring that does not answer) holds up no other. The
// destructor runs what is queued and waits for the operations in flight, so that nothing
// completes into a destroyed controller.
class BackgroundExecutor {
  public:
    BackgroundExecutor() = default;
    BackgroundExecutor(const BackgroundExecutor&) = delete;
    BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

    // Runs op here and calls done(failure, result) on context's thread (the main thread). The
    // context must outlive this executor, which holds for the controller that owns both.
    template <class T, class Done>
    void run(asio::awaitable<T> op, QObject* context, Done done) {
        asio::co_spawn(
            queue_.executor(), std::move(op),
            [context, done = std::move(done)](std::exception_ptr failure, T result) mutable {
                deliver(context,
                        [done = std::move(done), failure, result = std::move(result)]() mutable {
                            done(failure, std::move(result));
                        });
            });
    }

    template <class Done>
    void run(asio::awaitable<void> op, QObject* context, Done done) {
        asio::co_spawn(queue_.executor(), std::move(op),
                       [context, done = std::move(done)](std::exception_ptr failure) mutable {
                           deliver(context,
                                   [done = std::move(done), failure]() mutable { done(failure); });
                       });
    }

    // Runs the blocking function f here and calls done(failure, result), or done(failure) when f
    // returns nothing, on context's thread. Such calls run one at a time in the order given, so
    // an executor given only these is a serial queue; the result on failure is a default T.
    template <class F, class Done>
    void call(F f, QObject* context, Done done) {
        asio::post(queue_.executor(), [f = std::move(f), context,
                                       done = std::move(done)]() mutable {
            using T = std::invoke_result_t<F&>;
            std::exception_ptr failure;
            if constexpr (std::is_void_v<T>) {
                try {
                    f();
                } catch (...) {
                    failure = std::current_exception();
                }
                deliver(context, [done = std::move(done), failure]() mutable { done(failure); });
            } else {
                T result{};
                try {
                    result = f();
                } catch (...) {
                    failure = std::current_exception();
                }
                deliver(context,
                        [done = std::move(done), failure, result = std::move(result)]() mutable {
                            done(failure, std::move(result));
                        });
            }
        });
    }

  private:
    // Queues f to run on context's thread.
    template <class F>
    static void deliver(QObject* context, F f) {
        QMetaObject::invokeMethod(context, detail::QueuedCall<F>(std::move(f)),
                                  Qt::QueuedConnection);
    }

    SerialQueue queue_;
};

}  // namespace harrowlin::app
