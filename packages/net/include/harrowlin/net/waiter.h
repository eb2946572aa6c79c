#pragma once

// The one hand-off from a callback to a coroutine: a suspended coroutine that another thread (a
// socket's strand, a libcurl thread, a browser's callback) or the same strand later (a write
// queue's parked producer) resumes once. The SDK's public headers include it for AsyncQueue, so it
// is installed with them and needs nothing but Boost.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace harrowlin::net {

namespace asio = boost::asio;

// One suspended coroutine that waits for a T or an error. resume/fail may be called from any
// thread, once; the coroutine continues on its own executor, which counts as having work until
// then. A waiter whose coroutine was cancelled (Asio's per-operation cancellation, as
// `op() || timer` emits) has gone: the coroutine continued with the cancellation's error, and
// resuming it does nothing.
//
// On an executor that several threads run, the coroutine may continue on one thread while another
// still suspends it or runs its cancellation: it continues only once both are done. The
// cancellation itself is emitted as Asio requires of any operation: not at the same time as the
// coroutine continues after the operation completed (on a strand, or from the thread that
// suspended the coroutine once it is done).
template <class T>
class Waiter {
  public:
    using Handler = asio::any_completion_handler<void(std::exception_ptr, std::optional<T>)>;

    Waiter() = default;
    // executor: where the waiting coroutine continues (the handler's associated executor).
    Waiter(Handler handler, const asio::any_io_executor& executor)
        : shared_(std::make_shared<Shared>(
              std::move(handler),
              asio::prefer(executor, asio::execution::outstanding_work.tracked))) {}

    // Whether a coroutine still waits here (not resumed, not cancelled).
    explicit operator bool() const {
        if (!shared_) return false;
        std::lock_guard guard(shared_->lock);
        return shared_->handler != nullptr;
    }

    // Keeps the coroutine from being cancelled from now on, for a resumer that must not lose the
    // value it hands over; false when it has gone already.
    bool claim() {
        if (!shared_) return false;
        std::lock_guard guard(shared_->lock);
        if (!shared_->handler || shared_->claimed) return false;
        shared_->claimed = true;
        return true;
    }

    // Continues the coroutine: at once on this thread when it already runs the coroutine's
    // executor, else on that executor. Never call these while holding a lock the coroutine may
    // take. Whether this call ended the wait (false when it had ended already).
    bool resume(T value) {
        return complete(shared_, nullptr, std::optional<T>(std::move(value)), false);
    }
    bool fail(std::exception_ptr error) {
        return complete(shared_, std::move(error), std::nullopt, false);
    }
    // As above, but always later: for a coroutine that is still suspending (inside its own
    // suspend() park), which must not be continued from within.
    bool resumeLater(T value) {
        return complete(shared_, nullptr, std::optional<T>(std::move(value)), true);
    }
    bool failLater(std::exception_ptr error) {
        return complete(shared_, std::move(error), std::nullopt, true);
    }

    // For suspend(): records slot as the coroutine's and returns the handler to assign to it, which
    // ends the wait with error unless the waiter was resumed or claimed, and then runs onCancel.
    // Holds the waiter weakly: a resumed waiter's slot is cleared before it continues.
    template <class OnCancel>
    auto cancellationHandler(asio::cancellation_slot slot, OnCancel onCancel,
                             std::exception_ptr error) {
        shared_->slot = slot;
        return [weak = std::weak_ptr<Shared>(shared_), onCancel = std::move(onCancel),
                error = std::move(error)](asio::cancellation_type) mutable {
            auto shared = weak.lock();
            if (!shared) return;
            std::optional<OnCancel> forget;
            {
                // The coroutine, continuing on another thread, clears the slot and with it this
                // handler: not before the handler is done with what it holds.
                std::lock_guard slotGuard(shared->slotLock);
                // Later: the slot's handler must not be cleared while it runs.
                if (!complete(shared, error, std::nullopt, true, true)) return;
                forget.emplace(std::move(onCancel));
            }
            (*forget)();
        };
    }

    // For suspend(): held while the handler of cancellationHandler() is assigned to the slot, so
    // that a resumer on another thread cannot continue the coroutine (which clears the slot)
    // before the assignment is done. Keeps the waiter's state, and the lock in it, alive.
    class SlotGuard {
      public:
        explicit SlotGuard(std::shared_ptr<void> state, std::mutex& lock)
            : state_(std::move(state)), lock_(lock) {}

      private:
        std::shared_ptr<void> state_;
        std::lock_guard<std::mutex> lock_;  // released before state_
    };
    SlotGuard lockSlot() { return SlotGuard(shared_, shared_->slotLock); }

  private:
    struct Shared {
        Shared(Handler handler, asio::any_io_executor executor)
            : handler(std::make_unique<Handler>(std::move(handler))),
              executor(std::move(executor)) {}

        std::mutex lock;  // guards handler, claimed and executor
        // Held while the cancellation handler is assigned to the slot or runs, and taken by the
        // continuation before it clears the slot: on a thread pool the coroutine may continue on
        // one thread while another still assigns or runs that handler.
        std::mutex slotLock;
        // Held through a pointer: Boost 1.81's any_completion_handler cannot be move-assigned
        // (its assignment wraps the source in a new handler and crashes on an empty one).
        std::unique_ptr<Handler> handler;
        bool claimed = false;
        // Tracks outstanding work, so that the waiting coroutine's context keeps running meanwhile.
        asio::any_io_executor executor;
        // Where a cancellation reaches the waiter; only on the coroutine's executor.
        asio::cancellation_slot slot;
    };

    // Takes the handler unless it is claimed (for a cancellation) or gone; returns whether it did
    // and resumed the coroutine with error.
    static bool complete(const std::shared_ptr<Shared>& shared, std::exception_ptr error,
                         std::optional<T> value, bool later, bool unlessClaimed = false) {
        if (!shared) return false;
        std::unique_ptr<Handler> handler;
        asio::any_io_executor executor;
        {
            // The work it tracks goes with the handler: a waiter kept after it was resumed or
            // cancelled must not keep the coroutine's context running.
            std::lock_guard guard(shared->lock);
            if (!shared->handler || (unlessClaimed && shared->claimed)) return false;
            handler = std::move(shared->handler);
            executor = std::move(shared->executor);
        }
        auto continuation = [shared, handler = std::move(handler), error = std::move(error),
                             value = std::move(value)]() mutable {
            {
                // The cancellation handler goes before the coroutine continues to other
                // operations, once it is assigned and no longer runs.
                std::lock_guard slotGuard(shared->slotLock);
                if (shared->slot.is_connected()) shared->slot.clear();
            }
            std::move (*handler)(std::move(error), std::move(value));
        };
        if (later) {
            asio::post(executor, std::move(continuation));
        } else {
            asio::dispatch(executor, std::move(continuation));
        }
        return true;
    }

    std::shared_ptr<Shared> shared_;
};

struct NoCancelAction {
    void operator()() const {}
};

// Suspends the calling coroutine and gives its Waiter to park (called before the coroutine is
// resumable, on the calling thread); returns what the waiter is resumed with, or throws its error.
// A cancellation of the coroutine (any type) ends the wait with cancelledWith (operation_aborted
// when null), unless the waiter was resumed or claimed first; onCancel then runs, on the
// cancelling thread, to forget the waiter wherever park left it.
template <class T, class Park, class OnCancel = NoCancelAction>
asio::awaitable<T> suspend(Park park, OnCancel onCancel = {},
                           std::exception_ptr cancelledWith = nullptr) {
    auto initiation = [&park, &onCancel, &cancelledWith](auto handler) {
        const asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        Waiter<T> waiter(typename Waiter<T>::Handler(std::move(handler)), executor);
        if (!slot.is_connected()) {
            park(std::move(waiter));
            return;
        }
        if (!cancelledWith)
            cancelledWith = std::make_exception_ptr(
                boost::system::system_error(asio::error::operation_aborted));
        auto onCancelled =
            waiter.cancellationHandler(slot, std::move(onCancel), std::move(cancelledWith));
        // park may hand the waiter to a thread that resumes it at once; the coroutine continues
        // only once the handler is in place (and then clears it).
        auto assigning = waiter.lockSlot();
        park(std::move(waiter));
        slot.assign(std::move(onCancelled));
    };
    std::optional<T> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<T>)>(
            initiation, asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace harrowlin::net
