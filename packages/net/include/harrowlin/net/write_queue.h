#pragma once

// The output side of a link: entries written one after another, in order, one write in flight
// (of one entry, or of several gathered), with a bound on what waits behind that write and a
// policy for what happens beyond it.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "harrowlin/net/waiter.h"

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
// begins the write of the entry it is given (startGather: of the entries, up to entriesPerWrite,
// that it is given), and the write's completion calls completed() (completedAll()). An entry has
// size(), its bytes. Not thread-safe: every member runs on the stream's strand (or its one
// thread), and so do the coroutines that await pushWhenRoom() and drained().
template <class Entry>
class WriteQueue {
  public:
    using Clock = std::chrono::steady_clock;
    using StartWrite = std::function<void(Entry&)>;
    using StartGather = std::function<void(std::span<Entry>)>;
    // Which bytes drained() counts: only the entries behind the write in flight, or also what of
    // that write is not written yet (as far as progress() told).
    enum class Counted { waiting, notWritten };

    // startWrite may be empty when the producer writes its own entry once pushWhenRoom() returned
    // (maxEntries 0, so that the entry is the one in flight then) and calls completed() after.
    WriteQueue(WriteQueueBounds bounds, StartWrite startWrite)
        : bounds_(bounds), entriesPerWrite_(1) {
        if (startWrite)
            startWrite_ = [startWrite = std::move(startWrite)](std::span<Entry> entries) {
                startWrite(entries.front());
            };
    }
    // Gathers up to entriesPerWrite (at least 1) of the waiting entries into each write, for a
    // writer that hands several buffers to one system call.
    WriteQueue(WriteQueueBounds bounds, std::size_t entriesPerWrite, StartGather startGather)
        : bounds_(bounds),
          entriesPerWrite_(std::max<std::size_t>(entriesPerWrite, 1)),
          startWrite_(std::move(startGather)) {}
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
        Entry done = std::move(inFlight_.front());
        inFlight_.clear();
        settle(ec);
        return done;
    }

    // The same for a gathered write: its entries are handed back, in order.
    std::vector<Entry> completedAll(const boost::system::error_code& ec) {
        std::vector<Entry> done = std::exchange(inFlight_, {});
        settle(ec);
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
        for (auto& parked : std::exchange(pushers_, {})) finish(parked, false);
        for (auto& parked : std::exchange(drainers_, {})) finish(parked, true);
    }

    bool closed() const { return closed_; }
    bool writing() const { return writing_; }
    // The entry being written; only while writing(), when one entry goes per write.
    Entry& inFlight() { return inFlight_.front(); }
    std::size_t waitingEntries() const { return waiting_.size(); }
    // The entries behind the one in flight.
    std::size_t waitingBytes() const { return waitingBytes_; }
    // What is not on the wire yet: the unwritten rest of the entry in flight and everything behind
    // it.
    std::size_t queuedBytes() const {
        return waitingBytes_ + inFlightBytes_ - inFlightWritten_;
    }
    // When the current write began or last made progress.
    Clock::time_point lastProgress() const { return lastProgress_; }

  private:
    // A coroutine waiting in pushWhenRoom() (with its entry) or in drained().
    struct Parked {
        std::uint64_t id;
        Waiter<bool> waiter;
        std::optional<Entry> entry;
        std::size_t limit;
        Counted counted;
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
        inFlightBytes_ = 0;
        while (!waiting_.empty() && inFlight_.size() < entriesPerWrite_) {
            inFlightBytes_ += waiting_.front().size();
            inFlight_.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        waitingBytes_ -= inFlightBytes_;
        inFlightWritten_ = 0;
        writing_ = true;
        lastProgress_ = Clock::now();
        if (startWrite_) startWrite_(std::span<Entry>(inFlight_));
    }

    // After the write in flight ended and its entries were taken out.
    void settle(const boost::system::error_code& ec) {
        inFlightBytes_ = 0;
        inFlightWritten_ = 0;
        writing_ = false;
        if (ec) {
            close();
            return;
        }
        writeNext();
        admitPushers();
        releaseDrainers();
    }

    // Queues the entries of waiting producers, in order, as long as they fit.
    void admitPushers() {
        while (!closed_ && !pushers_.empty() && fits(pushers_.front().entry->size())) {
            Parked parked = std::move(pushers_.front());
            pushers_.pop_front();
            enqueue(std::move(*parked.entry));
            finish(parked, true);
        }
    }

    void releaseDrainers() {
        for (auto it = drainers_.begin(); it != drainers_.end();) {
            if (bytes(it->counted) > it->limit) {
                ++it;
                continue;
            }
            finish(*it, true);
            it = drainers_.erase(it);
        }
    }

    asio::awaitable<bool> park(std::list<Parked>& list, std::optional<Entry> entry,
                               std::size_t limit, Counted counted) {
        const std::uint64_t id = ++lastParked_;
        auto put = [&](Waiter<bool> waiter) {
            list.push_back(Parked{id, std::move(waiter), std::move(entry), limit, counted});
        };
        if (!alive_) alive_ = std::make_shared<char>();
        // A cancelled coroutine leaves the list (with its entry), if the queue is still there.
        auto forget = [alive = std::weak_ptr<char>(alive_), this, &list, id] {
            if (alive.expired()) return;
            list.remove_if([id](const Parked& parked) { return parked.id == id; });
        };
        co_return co_await suspend<bool>(put, forget);
    }

    // Continues a parked coroutine, always later: never inside the call that freed the room.
    static void finish(Parked& parked, bool result) { parked.waiter.resumeLater(result); }

    const WriteQueueBounds bounds_;
    const std::size_t entriesPerWrite_;
    StartGather startWrite_;
    std::deque<Entry> waiting_;
    std::size_t waitingBytes_ = 0;
    std::vector<Entry> inFlight_;
    std::size_t inFlightBytes_ = 0;
    std::size_t inFlightWritten_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    bool waitingForKeyframe_ = false;
    Clock::time_point lastProgress_ = Clock::now();
    std::list<Parked> pushers_;
    std::list<Parked> drainers_;
    std::uint64_t lastParked_ = 0;
    // A cancelled wait may end after the queue: it checks this first. Made when first needed.
    std::shared_ptr<char> alive_;
};

}  // namespace harrowlin::net
