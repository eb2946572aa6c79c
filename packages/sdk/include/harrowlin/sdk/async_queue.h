#pragma once

// A queue of elements that one consumer awaits (terminal output, media frames, received
// messages), and the consumer's end of it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "harrowlin/net/waiter.h"

namespace harrowlin::sdk {

namespace asio = boost::asio;

// Elements handed from producers on any thread to one consumer, in order. Nothing pushed is dropped
// or merged; finish() ends the sequence after the elements already pushed. The buffer grows as the
// producer pushes; a producer that can pause (a socket reader) bounds it with waitForRoom(), in
// elements and, when the queue weighs its elements, in weight (bytes, say).
template <class T>
class AsyncQueue {
  public:
    // weigh: what one element adds to weight(), e.g. its byte count; absent, elements weigh 0.
    explicit AsyncQueue(std::function<std::size_t(const T&)> weigh = {})
        : weigh_(std::move(weigh)) {}

    // Appends value, or hands it straight to the waiting consumer. After finish() it is dropped.
    void push(T value) {
        net::Waiter<std::optional<T>> consumer;
        {
            std::lock_guard guard(lock_);
            if (finished_) return;
            // A consumer whose next() was cancelled has gone: the value waits for the next call.
            if (!consumer_.claim()) {
                if (weigh_) weight_ += weigh_(value);
                items_.push_back(std::move(value));
                return;
            }
            consumer = std::move(consumer_);
            consumer_ = {};
        }
        consumer.resume(std::optional<T>(std::move(value)));
    }

    // Ends the sequence: the consumer gets what is buffered, then the end. Idempotent.
    void finish() { end(false); }

    // Ends the sequence and drops what is buffered: for a consumer that has gone, so that nothing
    // is kept for it and no producer waits for it.
    void abandon() { end(true); }

    // Ends the sequence with error: what is buffered is dropped and every next() from now on
    // throws error. Not after finish() or abandon().
    void fail(std::exception_ptr error) {
        {
            std::lock_guard guard(lock_);
            if (finished_) return;
            failure_ = error;
        }
        end(true);
    }

    // The next element, or nothing once the sequence has ended; throws the error of fail(). One
    // consumer: a second next() while one waits throws std::logic_error. A cancelled next() takes
    // nothing: what comes meanwhile waits for the next call.
    asio::awaitable<std::optional<T>> next() {
        net::Waiter<bool> producer;
        std::optional<T> ready;
        bool ended = false;
        {
            std::lock_guard guard(lock_);
            if (!items_.empty()) {
                ready = takeFront();
                if (producer_ && items_.size() <= lowItems_ && weight_ <= lowWeight_)
                    producer = std::exchange(producer_, {});
            } else if (failure_) {
                std::rethrow_exception(failure_);
            } else if (finished_) {
                ended = true;
            } else if (consumer_) {
                throw std::logic_error("AsyncQueue: a consumer is already waiting");
            }
        }
        if (producer) producer.resume(true);
        if (ready) co_return ready;
        if (ended) co_return std::nullopt;
        co_return co_await net::suspend<std::optional<T>>([this](auto waiter) {
            std::unique_lock guard(lock_);
            if (!items_.empty() || finished_) {
                // Pushed or finished between the check above and now.
                std::optional<T> value;
                if (!items_.empty()) value = takeFront();
                const auto failure = failure_;
                guard.unlock();
                if (failure && !value) {
                    waiter.failLater(failure);
                } else {
                    waiter.resumeLater(std::move(value));
                }
                return;
            }
            consumer_ = std::move(waiter);
        });
    }

    // For the producer: returns once fewer than maxItems elements wait and they weigh less than
    // maxWeight (at once when that is already so), or when the sequence has ended; false in the
    // latter case. A paused producer goes on once the consumer has taken half of each. One producer
    // waits at a time; a cancelled wait leaves the queue as it was.
    asio::awaitable<bool> waitForRoom(std::size_t maxItems,
                                      std::size_t maxWeight = static_cast<std::size_t>(-1)) {
        auto roomy = [&] { return items_.size() < maxItems && weight_ < maxWeight; };
        {
            std::lock_guard guard(lock_);
            if (finished_) co_return false;
            if (roomy()) co_return true;
        }
        co_return co_await net::suspend<bool>([&](auto waiter) {
            std::unique_lock guard(lock_);
            if (finished_ || roomy()) {
                const bool open = !finished_;
                guard.unlock();
                waiter.resumeLater(open);
                return;
            }
            lowItems_ = maxItems / 2;
            lowWeight_ = maxWeight / 2;
            producer_ = std::move(waiter);
        });
    }

    // What the buffered elements weigh together.
    std::size_t weight() const {
        std::lock_guard guard(lock_);
        return weight_;
    }

  private:
    // Under lock_.
    T takeFront() {
        T value = std::move(items_.front());
        items_.pop_front();
        if (weigh_) weight_ -= weigh_(value);
        return value;
    }

    void end(bool dropBuffered) {
        net::Waiter<std::optional<T>> consumer;
        net::Waiter<bool> producer;
        std::exception_ptr failure;
        std::deque<T> dropped;
        {
            std::lock_guard guard(lock_);
            if (dropBuffered) {
                dropped.swap(items_);
                weight_ = 0;
            }
            if (finished_) return;
            finished_ = true;
            failure = failure_;
            consumer = std::exchange(consumer_, {});
            producer = std::exchange(producer_, {});
        }
        if (consumer && failure) {
            consumer.fail(failure);
        } else if (consumer) {
            consumer.resume(std::nullopt);
        }
        if (producer) producer.resume(false);
    }

    const std::function<std::size_t(const T&)> weigh_;
    mutable std::mutex lock_;  // guards every field below
    std::deque<T> items_;
    std::size_t weight_ = 0;
    bool finished_ = false;
    std::exception_ptr failure_;  // set by fail()
    net::Waiter<std::optional<T>> consumer_;
    net::Waiter<bool> producer_;
    // The paused producer resumes when this few or fewer elements, of this weight or less, wait.
    std::size_t lowItems_ = 0;
    std::size_t lowWeight_ = 0;
};

// The consumer's end of an AsyncQueue: iterate with `while (auto x = co_await stream.next())`.
// It may carry a termination action, run when the stream object is destroyed (the consumer
// stopped), whether or not the producer had finished it. Destroying the stream also abandons its
// queue: nobody can take what is buffered any more, so it is let go and no producer waits for it.
// A moved-from stream has ended.
template <class T>
class AsyncStream {
  public:
    // A stream that has ended already.
    AsyncStream() = default;
    explicit AsyncStream(std::shared_ptr<AsyncQueue<T>> queue,
                         std::function<void()> onTermination = {})
        : queue_(std::move(queue)), onTermination_(std::move(onTermination)) {}
    AsyncStream(AsyncStream&& other) noexcept
        : queue_(std::exchange(other.queue_, nullptr)),
          onTermination_(std::exchange(other.onTermination_, {})) {}
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            terminate();
            queue_ = std::exchange(other.queue_, nullptr);
            onTermination_ = std::exchange(other.onTermination_, {});
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { terminate(); }

    // The next element, or nothing once the stream has ended.
    asio::awaitable<std::optional<T>> next() {
        if (!queue_) return ended();
        return queue_->next();
    }

  private:
    static asio::awaitable<std::optional<T>> ended() { co_return std::nullopt; }

    void terminate() {
        if (auto action = std::exchange(onTermination_, {})) action();
        if (auto queue = std::exchange(queue_, nullptr)) queue->abandon();
    }

    std::shared_ptr<AsyncQueue<T>> queue_;
    std::function<void()> onTermination_;
};

}  // namespace harrowlin::sdk
