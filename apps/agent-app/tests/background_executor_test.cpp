/*
 * Checks that the background executor runs plain functions (call) and awaitables (run) off the
 * main thread, and delivers each outcome, or the exception it raised, to a completion that runs on
 * the main thread. The completions only run while the main thread's events are processed, which
 * waitUntil does. Each executor has its own queue: a blocked call holds up only the work behind it
 * on that executor, and destroying an executor waits for the calls already queued.
 */
#include "harrowlin/app/background_executor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.h"

namespace harrowlin::app {
namespace {

using harrowlin::app::testing::waitUntil;

// True only when running on the thread of the QCoreApplication instance.
bool onMainThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// A negative value makes the coroutine fail with "no answer", so a run can be seen delivering a
// failure instead of a value.
asio::awaitable<int> answer(int value) {
    if (value < 0) throw std::runtime_error("no answer");
    co_return value;
}

TEST(BackgroundExecutorTest, OutcomesAndFailuresArriveOnTheMainThreadInOrder) {
    QObject context;
    BackgroundExecutor executor;
    std::vector<std::string> outcomes;
    auto note = [&](std::string outcome) {
        EXPECT_TRUE(onMainThread()) << outcome;
        outcomes.push_back(std::move(outcome));
    };
    // The two calls are queued one after the other, so their order comes from the executor. Each
    // run is submitted only after the earlier outcomes have arrived.
    executor.call([] { return 1; }, &context,
                  [&](std::exception_ptr failure, int value) {
                      note(failure ? "call failed" : "call " + std::to_string(value));
                  });
    executor.call([] { throw std::runtime_error("refused"); }, &context,
                  [&](std::exception_ptr failure) { note(errorDescription(failure)); });
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 2; }));
    executor.run(answer(7), &context, [&](std::exception_ptr failure, int value) {
        note(failure ? "run failed" : "run " + std::to_string(value));
    });
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 3; }));
    executor.run(answer(-1), &context, [&](std::exception_ptr failure, int) {
        note(failure ? errorDescription(failure) : "run without failure");
    });
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 4; }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"call 1", "refused", "run 7", "no answer"}));
}

// A call that never returns must not delay another executor's work, but it does delay the work
// queued behind it on the same executor.
TEST(BackgroundExecutorTest, ACallThatDoesNotReturnHoldsUpOnlyItsOwnExecutor) {
    QObject context;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Released also when an assertion below ends the test early, so that the executor can end.
    struct Releaser {
        std::promise<void>& release;
        bool done = false;
        void operator()() {
            // exchange ensures the promise is set only once, because setting it a second time
            // would throw. This matters when the destructor runs after releaser() has already been
            // called.
            if (!std::exchange(done, true)) release.set_value();
        }
        ~Releaser() { (*this)(); }
    } releaser{release};
    BackgroundExecutor stuck;
    BackgroundExecutor other;
    std::vector<std::string> outcomes;
    // The shared future is captured by value, so the blocked worker does not depend on the test's
    // stack frame.
    stuck.call([released] { released.wait(); }, &context,
               [&](std::exception_ptr) { outcomes.push_back("stuck"); });
    stuck.call([] {}, &context, [&](std::exception_ptr) { outcomes.push_back("behind"); });
    other.call([] {}, &context, [&](std::exception_ptr) { outcomes.push_back("other call"); });
    other.run(answer(2), &context,
              [&](std::exception_ptr, int) { outcomes.push_back("other run"); });
    // The other executor's two outcomes arrive while stuck is still blocked.
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"other call", "other run"}));

    // Once released, stuck finishes its first call and then the one queued behind it, in that
    // order.
    releaser();
    ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 4; }));
    EXPECT_EQ(outcomes[2], "stuck");
    EXPECT_EQ(outcomes[3], "behind");
}

TEST(BackgroundExecutorTest, DestructionWaitsForTheCallsQueued) {
    QObject context;
    std::atomic<int> ran = 0;
    {
        BackgroundExecutor executor;
        for (int i = 0; i < 3; ++i) {
            // Each call sleeps 20 ms, so the calls are probably still queued when the block ends.
            executor.call(
                [&ran] {
                    QThread::msleep(20);
                    ++ran;
                },
                &context, [](std::exception_ptr) {});
        }
    }
    // All three calls ran before the destructor returned, so the count is complete when the block
    // ends.
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace harrowlin::app
