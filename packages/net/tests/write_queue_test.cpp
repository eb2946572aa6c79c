#include "harrowlin/net/write_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace harrowlin::net {
namespace {

struct Item {
    int id = 0;
    std::size_t bytes = 0;
    std::size_t size() const { return bytes; }
};

// A queue whose writes the test completes by hand: started() lists the entries handed to the
// writer, in order.
struct Fixture {
    explicit Fixture(WriteQueueBounds bounds)
        : queue(bounds, [this](Item& item) { started.push_back(item.id); }) {}

    // Completes the write in flight; returns its entry's id.
    int complete(boost::system::error_code ec = {}) { return queue.completed(ec).id; }

    std::vector<int> started;
    WriteQueue<Item> queue;
};

// Runs op on io and records how it ended: its result, or the error it threw.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::optional<boost::system::error_code> error;
    bool done() const { return value || error; }
};

template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> op, Outcome<T>& outcome,
           asio::cancellation_slot slot = {}) {
    asio::co_spawn(io, std::move(op),
                   asio::bind_cancellation_slot(slot, [&outcome](std::exception_ptr e, T value) {
                       if (!e) {
                           outcome.value = value;
                           return;
                       }
                       try {
                           std::rethrow_exception(e);
                       } catch (const boost::system::system_error& error) {
                           outcome.error = error.code();
                       }
                   }));
}

// Runs what is ready on io, also after an earlier poll ran out of work (which stops io).
std::size_t poll(asio::io_context& io) {
    io.restart();
    return io.poll();
}

asio::awaitable<bool> drainedThen(WriteQueue<Item>& queue, std::size_t limit,
                                  WriteQueue<Item>::Counted counted) {
    co_await queue.drained(limit, counted);
    co_return true;
}

// One step of a scenario: push an entry (and what push() must say), or complete the write in
// flight.
struct Step {
    enum Kind { push, complete } kind;
    int id = 0;
    std::size_t bytes = 0;
    bool keyframe = false;
    Pushed expected = Pushed::queued;
};

Step push(int id, std::size_t bytes, Pushed expected = Pushed::queued, bool keyframe = false) {
    return {Step::push, id, bytes, keyframe, expected};
}
Step key(int id, std::size_t bytes, Pushed expected = Pushed::queued) {
    return {Step::push, id, bytes, true, expected};
}
Step complete() {
    return {Step::complete};
}

struct Scenario {
    std::string what;
    WriteQueueBounds bounds;
    bool startAtKeyframe = false;
    std::vector<Step> steps;
    std::vector<int> written;  // every entry that goes out, in order, once all writes complete
    bool closed = false;
};

// What each policy keeps, drops or closes on, at the edges of its bounds.
TEST(WriteQueueTest, EachPolicyKeepsDropsOrClosesAtItsBounds) {
    using enum Pushed;
    const WriteQueueBounds closing{.maxEntries = 2, .maxBytes = 100, .overflow = Overflow::close};
    const WriteQueueBounds skipping{
        .maxEntries = 2, .maxBytes = 100, .overflow = Overflow::skipToKeyframe};
    const WriteQueueBounds pausing{.maxBytes = 100, .overflow = Overflow::pauseProducer};
    const std::vector<Scenario> scenarios = {
        {"an entry that finds nothing waiting fits, however large",
         closing,
         false,
         {push(1, 500), push(2, 500), complete(), complete()},
         {1, 2}},
        {"the second waiting entry beyond the bytes closes",
         closing,
         false,
         {push(1, 10), push(2, 60), push(3, 41, overflowed), push(4, 1, refused)},
         {1},
         true},
        {"up to the bytes it stays open",
         closing,
         false,
         {push(1, 10), push(2, 60), push(3, 40), complete(), push(4, 60), complete(), complete(),
          complete()},
         {1, 2, 3, 4}},
        {"beyond the entries it closes",
         closing,
         false,
         {push(1, 1), push(2, 1), push(3, 1), push(4, 1, overflowed)},
         {1},
         true},
        {"a viewer behind drops what waits and skips to the next key frame",
         skipping,
         false,
         {key(1, 10), push(2, 10), push(3, 10), push(4, 10, dropped), push(5, 10, dropped),
          complete(), push(6, 10, dropped), key(7, 10), push(8, 10), complete(), complete()},
         {1, 7, 8}},
        {"a key frame beyond the bounds replaces what waits",
         skipping,
         false,
         {key(1, 10), push(2, 90), key(3, 20), complete(), complete()},
         {1, 3}},
        {"a new stream starts at its key frame",
         skipping,
         true,
         {push(1, 10, dropped), push(2, 10, dropped), key(3, 10), push(4, 10), complete(),
          complete()},
         {3, 4}},
        {"the producer pauses: push() keeps everything",
         pausing,
         false,
         {push(1, 80), push(2, 80), push(3, 80), complete(), complete(), complete()},
         {1, 2, 3}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        Fixture f(s.bounds);
        if (s.startAtKeyframe) f.queue.awaitKeyframe();
        std::vector<int> written;
        for (const auto& step : s.steps) {
            if (step.kind == Step::complete) {
                ASSERT_TRUE(f.queue.writing());
                written.push_back(f.complete());
                continue;
            }
            EXPECT_EQ(f.queue.push({step.id, step.bytes}, step.keyframe), step.expected)
                << "entry " << step.id;
        }
        while (f.queue.writing()) written.push_back(f.complete());
        EXPECT_EQ(written, s.written);
        EXPECT_EQ(f.started, s.written);
        EXPECT_EQ(f.queue.closed(), s.closed);
        EXPECT_EQ(f.queue.waitingEntries(), 0u);
        EXPECT_EQ(f.queue.queuedBytes(), 0u);
    }
}

TEST(WriteQueueTest, CountsWhatWaitsAndWhatIsNotWrittenYet) {
    Fixture f({});
    f.queue.push({1, 100});
    f.queue.push({2, 30});
    f.queue.push({3, 20});
    EXPECT_EQ(f.started, (std::vector<int>{1}));
    EXPECT_EQ(f.queue.waitingEntries(), 2u);
    EXPECT_EQ(f.queue.waitingBytes(), 50u);
    EXPECT_EQ(f.queue.queuedBytes(), 150u);
    const auto began = f.queue.lastProgress();
    f.queue.progress(60);
    EXPECT_EQ(f.queue.queuedBytes(), 90u);
    EXPECT_GE(f.queue.lastProgress(), began);
    EXPECT_EQ(f.complete(), 1);
    EXPECT_EQ(f.queue.waitingBytes(), 20u);
    EXPECT_EQ(f.queue.queuedBytes(), 50u);
    f.queue.dropWaiting();
    EXPECT_EQ(f.queue.queuedBytes(), 30u);  // the entry in flight stays whole
    EXPECT_EQ(f.complete(), 2);
    EXPECT_FALSE(f.queue.writing());
    EXPECT_EQ(f.started, (std::vector<int>{1, 2}));
}

TEST(WriteQueueTest, AFailedWriteClosesTheQueue) {
    Fixture f({});
    f.queue.push({1, 10});
    f.queue.push({2, 10});
    EXPECT_EQ(f.complete(asio::error::broken_pipe), 1);
    EXPECT_TRUE(f.queue.closed());
    EXPECT_FALSE(f.queue.writing());
    EXPECT_EQ(f.queue.queuedBytes(), 0u);
    EXPECT_EQ(f.queue.push({3, 10}), Pushed::refused);
    f.queue.pushPastBounds({4, 10});
    EXPECT_EQ(f.started, (std::vector<int>{1}));
}

TEST(WriteQueueTest, OutputPastTheBoundsNeverClosesTheQueue) {
    Fixture f({.maxBytes = 10, .overflow = Overflow::close});
    f.queue.push({1, 5});
    for (int id = 2; id < 10; ++id) f.queue.pushPastBounds({id, 5});
    EXPECT_FALSE(f.queue.closed());
    EXPECT_EQ(f.queue.waitingBytes(), 40u);
    // A bounded entry behind it is over the bounds.
    EXPECT_EQ(f.queue.push({10, 5}), Pushed::overflowed);
}

// Producers that wait for room go in the order they came, each once its entry fits; with no
// entry allowed to wait, each goes only once the write before it is done.
TEST(WriteQueueTest, PausedProducersGoInOrderAsRoomComes) {
    for (const std::size_t maxEntries : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE("max entries " + std::to_string(maxEntries));
        asio::io_context io;
        Fixture f({.maxEntries = maxEntries, .overflow = Overflow::pauseProducer});
        std::vector<Outcome<bool>> pushed(5);
        for (int id = 0; id < 5; ++id) spawn(io, f.queue.pushWhenRoom({id, 10}), pushed[id]);
        poll(io);
        const std::size_t first = maxEntries + 1;  // in flight, and the ones that may wait
        for (std::size_t i = 0; i < pushed.size(); ++i)
            EXPECT_EQ(pushed[i].done(), i < first) << "producer " << i;
        for (std::size_t done = 0; done < pushed.size(); ++done) {
            ASSERT_TRUE(f.queue.writing());
            EXPECT_EQ(f.complete(), static_cast<int>(done));
            poll(io);
            for (std::size_t i = 0; i < pushed.size(); ++i)
                EXPECT_EQ(pushed[i].done(), i < std::min(first + done + 1, pushed.size()));
        }
        for (const auto& outcome : pushed) EXPECT_EQ(outcome.value, true);
        EXPECT_EQ(f.started, (std::vector<int>{0, 1, 2, 3, 4}));
    }
}

// A producer whose wait is cancelled drops its entry and lets the ones behind it go; one that
// still waits when the queue closes is told so. Neither keeps its coroutine waiting.
TEST(WriteQueueTest, AWaitingProducerEndsWhenCancelledOrClosed) {
    asio::io_context io;
    Fixture f({.maxEntries = 0, .overflow = Overflow::pauseProducer});
    Outcome<bool> first, cancelled, third, fourth;
    asio::cancellation_signal cancel;
    spawn(io, f.queue.pushWhenRoom({1, 10}), first);
    spawn(io, f.queue.pushWhenRoom({2, 10}), cancelled, cancel.slot());
    spawn(io, f.queue.pushWhenRoom({3, 10}), third);
    spawn(io, f.queue.pushWhenRoom({4, 10}), fourth);
    poll(io);
    EXPECT_EQ(first.value, true);
    EXPECT_FALSE(cancelled.done());

    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    EXPECT_EQ(cancelled.error, asio::error::operation_aborted);
    EXPECT_EQ(f.complete(), 1);
    poll(io);
    EXPECT_EQ(third.value, true);
    EXPECT_EQ(f.started, (std::vector<int>{1, 3}));

    f.queue.close();
    poll(io);
    EXPECT_EQ(fourth.value, false);
    EXPECT_EQ(f.complete(), 3);  // the write in flight still ends
    EXPECT_EQ(f.started, (std::vector<int>{1, 3}));
    EXPECT_EQ(poll(io), 0u);
}

TEST(WriteQueueTest, DrainedReturnsBelowTheLimitOnCloseOrCancellation) {
    using Counted = WriteQueue<Item>::Counted;
    asio::io_context io;
    Fixture f({});
    f.queue.push({1, 100});
    f.queue.push({2, 50});
    Outcome<bool> notWritten, waiting, cancelled, late;
    spawn(io, drainedThen(f.queue, 60, Counted::notWritten), notWritten);
    spawn(io, drainedThen(f.queue, 0, Counted::waiting), waiting);
    asio::cancellation_signal cancel;
    spawn(io, drainedThen(f.queue, 0, Counted::notWritten), cancelled, cancel.slot());
    poll(io);
    EXPECT_FALSE(notWritten.done());
    EXPECT_FALSE(waiting.done());

    // Once the first entry is out, nothing waits behind the second, but 50 bytes are not
    // written yet.
    f.complete();
    poll(io);
    EXPECT_TRUE(notWritten.done());
    EXPECT_TRUE(waiting.done());
    EXPECT_FALSE(cancelled.done());

    cancel.emit(asio::cancellation_type::terminal);
    poll(io);
    EXPECT_EQ(cancelled.error, asio::error::operation_aborted);

    spawn(io, drainedThen(f.queue, 0, Counted::notWritten), late);
    poll(io);
    EXPECT_FALSE(late.done());
    f.queue.close();
    poll(io);
    EXPECT_TRUE(late.done());
}

// A queue that goes away with coroutines still waiting on it ends their waits: nothing is left
// suspended for ever.
TEST(WriteQueueTest, AQueueThatGoesAwayEndsTheWaitsOnIt) {
    asio::io_context io;
    Outcome<bool> pushed, drained;
    {
        Fixture f({.maxEntries = 0});
        f.queue.push({1, 10});
        spawn(io, f.queue.pushWhenRoom({2, 10}), pushed);
        spawn(io, drainedThen(f.queue, 0, WriteQueue<Item>::Counted::notWritten), drained);
        poll(io);
        EXPECT_FALSE(pushed.done());
        EXPECT_FALSE(drained.done());
    }
    poll(io);
    EXPECT_EQ(pushed.value, false);
    EXPECT_TRUE(drained.done());
}

}  // namespace
}  // namespace harrowlin::net
