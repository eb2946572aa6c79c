/*
 * Checks the ticket store's format, single use, strict expiry and fractional lifetimes, and that
 * concurrent redemptions admit one winner. The expiry tests drive the store through ManualClock,
 * so time moves only when a test adds to now.
 */
#include "harrowlin/session/media_ticket_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

namespace harrowlin::agent {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
    // The reader captures this, so the clock must outlive any store that reads it.
    MediaTicketStore::Clock reader() {
        return [this] { return now; };
    }
};

// Ticket lives are measured on the monotonic clock: a change of the system time neither ends
// nor lengthens them.
static_assert(std::is_same_v<std::invoke_result_t<MediaTicketStore::Clock>,
                             std::chrono::steady_clock::time_point>);

TEST(MediaTicketStoreTest, TicketIs64LowerCaseHexDigitsAndEachIsNew) {
    MediaTicketStore store(30s);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string ticket = store.issue();
        // 32 random bytes in hex give 64 characters.
        ASSERT_EQ(ticket.size(), 64u);
        EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
        EXPECT_TRUE(seen.insert(ticket).second);
    }
    // All 50 tickets differ and are still live, so the store counts exactly 50.
    EXPECT_EQ(store.count(), 50u);
}

TEST(MediaTicketStoreTest, TicketRedeemsOnceAndUnknownTextsNever) {
    MediaTicketStore store(30s);
    std::string ticket = store.issue();
    EXPECT_FALSE(store.consume(""));
    // A prefix of a real ticket must not match, because lookup is by the whole string.
    EXPECT_FALSE(store.consume(ticket.substr(1)));
    std::string upper = ticket;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Skipped only when uppercasing changes nothing, which happens for an all-digit ticket.
    if (upper != ticket) {
        EXPECT_FALSE(store.consume(upper)) << "no case folding";
    }
    EXPECT_TRUE(store.consume(ticket));
    EXPECT_FALSE(store.consume(ticket));
    EXPECT_EQ(store.count(), 0u);
}

TEST(MediaTicketStoreTest, TicketLivesStrictlyLessThanTtl) {
    ManualClock clock;
    MediaTicketStore store(30s, clock.reader());
    std::string early = store.issue();
    std::string exact = store.issue();

    // At 29.999s after issue both tickets are still live, because their expiry is later than now.
    clock.now += 30s - 1ms;
    EXPECT_EQ(store.count(), 2u);
    EXPECT_TRUE(store.consume(early));

    clock.now += 1ms;  // exactly ttl after issue: expiry is no longer later than now
    EXPECT_FALSE(store.consume(exact));
    EXPECT_EQ(store.count(), 0u);
}

TEST(MediaTicketStoreTest, FractionalTtl) {
    ManualClock clock;
    MediaTicketStore store(std::chrono::duration<double>(0.5), clock.reader());
    std::string ticket = store.issue();
    // The 0.5s ttl is checked on either side: the ticket lives at 499ms and is gone at 500ms.
    clock.now += 499ms;
    EXPECT_EQ(store.count(), 1u);
    clock.now += 1ms;
    EXPECT_FALSE(store.consume(ticket));
}

TEST(MediaTicketStoreTest, ConcurrentRedemptionAdmitsExactlyOne) {
    MediaTicketStore store(30s);
    for (int round = 0; round < 20; ++round) {
        std::string ticket = store.issue();
        std::atomic<int> admitted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                // Four threads race for each of 20 tickets; the mutex inside consume lets just one
                // of them erase it.
                if (store.consume(ticket)) ++admitted;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(admitted.load(), 1);
    }
}

}  // namespace
}  // namespace harrowlin::agent
