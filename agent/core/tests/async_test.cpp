#include "harrowlin/core/async.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harrowlin {
namespace {

TEST(AsyncTest, RunOnHopsToTheQueueAndBackWithResultOrException) {
    SerialQueue queue;
    asio::io_context ctx;
    std::thread::id callerThread, workerThread, resumedThread;
    int value = 0;
    bool threw = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            callerThread = std::this_thread::get_id();
            value = co_await runOn(queue.executor(), [&] {
                workerThread = std::this_thread::get_id();
                return 42;
            });
            resumedThread = std::this_thread::get_id();
            try {
                co_await runOn(queue.executor(),
                               []() -> void { throw std::runtime_error("boom"); });
            } catch (const std::runtime_error& e) {
                threw = std::string(e.what()) == "boom";
            }
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(threw);
    EXPECT_NE(workerThread, callerThread);
    EXPECT_EQ(resumedThread, callerThread);
}

TEST(AsyncTest, SerialQueueRunsOneAtATimeInOrder) {
    std::vector<int> order;
    {
        SerialQueue queue;
        for (int i = 0; i < 100; ++i)
            asio::post(queue.executor(), [&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// However many queues are blocked at once (one per service, each held by a slow client), another
// queue still runs its work, and each runs on a thread of its own.
TEST(AsyncTest, QueuesBlockedAtOnceHoldUpOnlyThemselves) {
    constexpr int kBlocked = 8;
    std::vector<std::unique_ptr<SerialQueue>> queues;
    for (int i = 0; i <= kBlocked; ++i) queues.push_back(std::make_unique<SerialQueue>());

    std::promise<void> released;
    auto release = released.get_future().share();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::future<void>> blocked;
    for (int i = 0; i < kBlocked; ++i) {
        std::promise<void> entered;
        blocked.push_back(entered.get_future());
        asio::post(queues[i]->executor(), [&, release, entered = std::move(entered)]() mutable {
            {
                const std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            entered.set_value();
            release.wait();
        });
    }
    for (auto& entered : blocked) entered.wait();  // every one of them holds its queue now

    auto other = std::async(std::launch::async, [&] {
        return blockingWait(runOn(queues.back()->executor(), [] { return 7; }));
    });
    const bool ran = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    released.set_value();
    EXPECT_TRUE(ran) << "the blocked queues held up another one";
    EXPECT_EQ(other.get(), 7);
    queues.clear();
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(kBlocked));
}

TEST(AsyncTest, RunOnKeepsCapturedValuesIntact) {
    SerialQueue queue;
    const std::string shortText = "abc";
    const std::string longText(100, 'x');
    EXPECT_EQ(blockingWait(runOn(queue.executor(), [shortText] { return shortText + "!"; })),
              "abc!");
    EXPECT_EQ(blockingWait(runOn(queue.executor(), [longText] { return longText.size(); })), 100u);

    auto op = [&queue](std::string text,
                       std::shared_ptr<int> counter) -> asio::awaitable<std::string> {
        auto work = [text = std::move(text), counter] { return text + std::to_string(++*counter); };
        co_return co_await runOn(queue.executor(), std::move(work));
    };
    auto counter = std::make_shared<int>(0);
    EXPECT_EQ(blockingWait(op("n", counter)), "n1");
    EXPECT_EQ(blockingWait(op(longText, counter)), longText + "2");
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(AsyncTest, BlockingWaitReturnsTheResult) {
    SerialQueue queue;
    EXPECT_EQ(blockingWait(runOn(queue.executor(), [] { return std::string("done"); })), "done");
}

}  // namespace
}  // namespace harrowlin
