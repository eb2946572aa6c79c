#pragma once

// The output side of a link: entries written one after another, in order, one write in flight,
// with a bound on what waits behind that write and a policy for what happens beyond it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

namespace harrowlin::net {

namespace asio = boost::asio;

// What a queue does with an entry beyond its bounds.
enum class Overflow {
    // The queue closes, drops what waits and takes nothing more; push() says so, and the owner
    // ends its link (a peer that does not read what it asked for).
    close,
    // What waits is dropped, and so is every entry up to the next key frame: frames that depend
    // on dropped ones are useless to a decoder (a viewer that fell behind).
    skipToKeyframe,
    // Nothing is dropped: pushWhenRoom() waits until the entry fits, in the order producers came.
    pauseProducer,
};

// The bounds on what waits behind the write in flight. An entry that finds nothing waiting always
// fits, whatever its size, unless maxEntries is 0: then nothing waits, and an entry goes out only
// once the write before it is done.
struct WriteQueueBounds {
    std::size_t maxEntries = SIZE_MAX;
    std::size_t maxBytes = SIZE_MAX;
    Overflow overflow = Overflow::pauseProducer;
};

// What push() did with an entry.
enum class Pushed {
    queued,
    dropped,     // skipped on the way to a key frame
    overflowed,  // beyond the bounds of a queue that closes: the queue has closed
    refused,     // the queue was closed already
};

// Entries for one stream, written in order with one write in flight. The owner writes: startWrite
// begins the write of the entry it is given, and the write's completion calls completed(). An
// entry has size(), its bytes. Not thread-safe: every member runs on the stream's strand (or its
// one thread), and so do the coroutines that await pushWhenRoom() and drained().
template <class Entry>
class WriteQueue {
  public:
    using Clock = std::chrono::steady_clock;
    using StartWrite = std::function<void(Entry&)>;
    // Which bytes drained() counts: only the entries behind the write in flight, or also what of
    // that write is not written yet (as far as progress() told).
    enum class Counted { waiting, notWritten };

    // startWrite may be empty when the producer writes its own entry once pushWhenRoom() returned
    // (maxEntries 0, so that the entry is the one in flight then) and calls completed() after.
    WriteQueue(WriteQueueBounds bounds, StartWrite startWrite)
        : bounds_(bounds), startWrite_(std::move(startWrite)) {}
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;
    // Producers and drained() still waiting end as after close().
    ~WriteQueue() { close(); }

    // Queues the entry as the overflow policy says, and starts writing when nothing is in flight.
    // Under pauseProducer it is queued whatever waits: the producer pauses by other means
    // (pushWhenRoom(), drained()).
    Pushed push(Entry entry, bool isKeyframe = false) {
        if (closed_) return Pushed::refused;
        if (bounds_.overflow == Overflow::skipToKeyframe) {
            if (waitingForKeyframe_) {
                if (!isKeyframe) return Pushed::dropped;
                waitingForKeyframe_ = false;
            }
            if (!fits(entry.size())) {
                dropWaiting();
                if (!isKeyframe) {
                    waitingForKeyframe_ = true;
                    return Pushed::dropped;
                }
            }
        } else if (bounds_.overflow == Overflow::close && !fits(entry.size())) {
            close();
            return Pushed::overflowed;
        }
        enqueue(std::move(entry));
        return Pushed::queued;
    }

    // Queues the entry whatever the bounds: for output whose producer pauses by other means.
    // Ignored after close().
    void pushPastBounds(Entry entry) {
        if (!closed_) enqueue(std::move(entry));
    }

    // Waits until the entry fits and no producer that came earlier still waits, then queues it:
    // true. False when the queue closed first (the entry is dropped). A cancelled wait throws
    // operation_aborted and drops the entry.
    asio::awaitable<bool> pushWhenRoom(Entry entry) {
        if (closed_) co_return false;
        if (pushers_.empty() && fits(entry.size())) {
            enqueue(std::move(entry));
            co_return true;
        }
        // Named before awaiting (runOn in harrowlin/core/async.h says why).
        auto waiting = park(pushers_, std::optional<Entry>(std::move(entry)), 0, Counted::waiting);
        co_return co_await std::move(waiting);
    }

    // Returns once no more than `limit` bytes (as counted says) are left, or once the queue
    // closed. A cancelled wait throws operation_aborted.
    asio::awaitable<void> drained(std::size_t limit, Counted counted = Counted::notWritten) {
        if (closed_ || bytes(counted) <= limit) co_return;
        auto waiting = park(drainers_, std::optional<Entry>(), limit, counted);
        co_await std::move(waiting);
    }

    // The write in flight has ended; its entry is handed back. A failure closes the queue.
    // Otherwise the next entry starts (before this returns) and waiting producers look again.
    Entry completed(const boost::system::error_code& ec) {
        Entry done = std::move(*inFlight_);
        inFlight_.reset();
        inFlightWritten_ = 0;
        writing_ = false;
        if (ec) {
            close();
            return done;
        }
        writeNext();
        admitPushers();
        releaseDrainers();
        return done;
    }

    // So much of the entry in flight is written: for a writer that sees its partial writes.
    void progress(std::size_t written) {
        if (written == inFlightWritten_) return;
        inFlightWritten_ = written;
        lastProgress_ = Clock::now();
    }

    // Drops what waits behind the write in flight (that entry stays whole on the wire).
    void dropWaiting() {
        waiting_.clear();
        waitingBytes_ = 0;
        admitPushers();
        releaseDrainers();
    }

    // The next entry goes out only if it is a key frame (skipToKeyframe): a new stream starts.
    void awaitKeyframe() { waitingForKeyframe_ = true; }

    // Drops what waits and takes nothing more; producers waiting in pushWhenRoom() get false,
    // drained() returns. The write in flight still ends with completed().
    void close() {
        if (closed_) return;
        closed_ = true;
        waiting_.clear();
        waitingBytes_ = 0;
        for (auto& parked : std::exchange(pushers_, {})) finish(parked, {}, false);
        for (auto& parked : std::exchange(drainers_, {})) finish(parked, {}, true);
    }

    bool closed() const { return closed_; }
    bool writing() const { return writing_; }
    // The entry being written; only while writing().
    Entry& inFlight() { return *inFlight_; }
    std::size_t waitingEntries() const { return waiting_.size(); }
    // The entries behind the one in flight.
    std::size_t waitingBytes() const { return waitingBytes_; }
    // What is not on the wire yet: the unwritten rest of the entry in flight and everything behind
    // it.
    std::size_t queuedBytes() const {
        return waitingBytes_ + (inFlight_ ? inFlight_->size() - inFlightWritten_ : 0);
    }
    // When the current write began or last made progress.
    Clock::time_point lastProgress() const { return lastProgress_; }

  private:
    using Handler = asio::any_completion_handler<void(boost::system::error_code, bool)>;

    // A coroutine waiting in pushWhenRoom() (with its entry) or in drained().
    struct Parked {
        std::uint64_t id = 0;
        // Boost 1.81's any_completion_handler cannot be move-assigned: it is held by pointer,
        // and parked coroutines sit in lists, which never move their elements.
        std::unique_ptr<Handler> handler;
        asio::any_io_executor executor;  // the coroutine's, tracking work while it waits
        asio::cancellation_slot slot;
        std::optional<Entry> entry;
        std::size_t limit = 0;
        Counted counted = Counted::waiting;
    };

    bool fits(std::size_t size) const {
        if (!writing_) return true;
        if (waiting_.size() >= bounds_.maxEntries) return false;
        return waiting_.empty() || waitingBytes_ + size <= bounds_.maxBytes;
    }

    std::size_t bytes(Counted counted) const {
        return counted == Counted::waiting ? waitingBytes_ : queuedBytes();
    }

    void enqueue(Entry entry) {
        waitingBytes_ += entry.size();
        waiting_.push_back(std::move(entry));
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (closed_ || waiting_.empty()) return;
        inFlight_.emplace(std::move(waiting_.front()));
        waiting_.pop_front();
        waitingBytes_ -= inFlight_->size();
        inFlightWritten_ = 0;
        writing_ = true;
        lastProgress_ = Clock::now();
        if (startWrite_) startWrite_(*inFlight_);
    }

    // Queues the entries of waiting producers, in order, as long as they fit.
    void admitPushers() {
        while (!closed_ && !pushers_.empty() && fits(pushers_.front().entry->size())) {
            Parked parked = std::move(pushers_.front());
            pushers_.pop_front();
            enqueue(std::move(*parked.entry));
            finish(parked, {}, true);
        }
    }

    void releaseDrainers() {
        for (auto it = drainers_.begin(); it != drainers_.end();) {
            if (bytes(it->counted) > it->limit) {
                ++it;
                continue;
            }
            finish(*it, {}, true);
            it = drainers_.erase(it);
        }
    }

    asio::awaitable<bool> park(std::list<Parked>& list, std::optional<Entry> entry,
                               std::size_t limit, Counted counted) {
        auto initiation = [&](auto handler) {
            Parked parked;
            parked.id = ++lastParked_;
            parked.executor =
                asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                             asio::execution::outstanding_work.tracked);
            parked.slot = asio::get_associated_cancellation_slot(handler);
            parked.handler = std::make_unique<Handler>(std::move(handler));
            parked.entry = std::move(entry);
            parked.limit = limit;
            parked.counted = counted;
            if (parked.slot.is_connected()) {
                if (!alive_) alive_ = std::make_shared<char>();
                parked.slot.assign([alive = std::weak_ptr<char>(alive_), this, &list,
                                    id = parked.id](asio::cancellation_type) {
                    if (alive.expired()) return;
                    for (auto it = list.begin(); it != list.end(); ++it) {
                        if (it->id != id) continue;
                        finish(*it, asio::error::operation_aborted, false);
                        list.erase(it);
                        return;
                    }
                });
            }
            list.push_back(std::move(parked));
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(boost::system::error_code, bool)>(
            initiation, asio::use_awaitable);
    }

    // Continues a parked coroutine, always later: never inside the call that freed the room.
    static void finish(Parked& parked, boost::system::error_code ec, bool result) {
        auto executor = std::move(parked.executor);
        asio::post(executor,
                   [handler = std::move(parked.handler), slot = parked.slot, ec, result]() mutable {
                       // The cancellation handler goes before the coroutine continues to other
                       // operations.
                       if (slot.is_connected()) slot.clear();
                       std::move (*handler)(ec, result);
                   });
    }

    const WriteQueueBounds bounds_;
    const StartWrite startWrite_;
    std::deque<Entry> waiting_;
    std::size_t waitingBytes_ = 0;
    std::optional<Entry> inFlight_;
    std::size_t inFlightWritten_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool waitingForKeyframe_ = false;
    Clock::time_point lastProgress_ = Clock::now();
    std::list<Parked> pushers_;
    std::list<Parked> drainers_;
    std::uint64_t lastParked_ = 0;
    // Cancellation handlers may outlive the queue: they check this first. Made when first needed.
    std::shared_ptr<char> alive_;
};

}  // namespace harrowlin::net
