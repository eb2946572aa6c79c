/*
 * A single counter bounds the pool. admit() raises pending_ before a call is queued, and the
 * Admission moved into call()'s frame lowers it when that frame ends. checkWait() refuses a call
 * that sat in the queue longer than maxWait_.
 */
#include "database_pool.h"

namespace harrowlin::account {

DatabasePool::DatabasePool(std::size_t threads, std::size_t maxQueued,
                           std::chrono::milliseconds maxWait)
    : capacity_(threads + maxQueued), maxWait_(maxWait), pool_(threads) {}

DatabasePool::~DatabasePool() {
    shutDown();
}

void DatabasePool::shutDown() {
    pool_.stop();
    pool_.join();
}

DatabasePool::Admission DatabasePool::admit() {
    // fetch_add returns the old count. With 4 threads and 6 queued the capacity is 10, so the
    // eleventh caller sees 10, takes its increment back and is refused.
    if (pending_.fetch_add(1) >= capacity_) {
        --pending_;
        throw DatabaseBusy("too many database calls are waiting");
    }
    return Admission(&pending_);
}

void DatabasePool::checkWait(Clock::time_point queuedAt) const {
    if (Clock::now() - queuedAt > maxWait_)
        throw DatabaseBusy("a database call waited too long for its turn");
}

}  // namespace harrowlin::account
