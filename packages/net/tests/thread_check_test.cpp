/*
 * Tests the thread checks. With HARROWLIN_THREAD_CHECKS defined, an OwningThread check, a strand
 * check and a plain condition check pass where they should and abort elsewhere with a "thread
 * check failed" message that names what was expected. Without it, the same calls pass on any
 * thread.
 */
#include "harrowlin/net/thread_check.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

namespace harrowlin {
namespace {

namespace asio = boost::asio;

#ifdef HARROWLIN_THREAD_CHECKS

TEST(ThreadCheckDeathTest, OwningThreadPassesItsOwnerAndStopsAnyOther) {
    // The threadsafe death-test style re-runs the test binary up to the dying statement instead of
    // forking, which matters here because these tests start threads and an io_context.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OwningThread owner;
    owner.check("test thread");
    // The expected message also matches this file's name, so a failed check reports the caller's
    // source location.
    EXPECT_DEATH(std::thread([&] { owner.check("test thread"); }).join(),
                 "thread check failed: test thread, at .*thread_check_test.cpp");

    // Handed over: the new owner passes, the maker no longer does.
    std::thread([&] {
        // bind() moves ownership to the calling thread, so from here on only the worker passes and
        // the test thread dies.
        owner.bind();
        owner.check("worker");
    }).join();
    EXPECT_DEATH(owner.check("worker"), "thread check failed: worker");
}

TEST(ThreadCheckDeathTest, StrandCheckPassesOnTheStrandOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asio::io_context context;
    auto checkOnAndOff = [&context](const auto& strand) {
        bool ran = false;
        asio::post(strand, [&] {
            assertOnStrand(strand);
            ran = true;
        });
        context.restart();
        context.run();
        EXPECT_TRUE(ran);
        EXPECT_DEATH(assertOnStrand(strand), "thread check failed: on its strand");
    };
    checkOnAndOff(asio::make_strand(context));
    // Held as an executor, as a socket holds the strand made on the networking executor.
    const asio::any_io_executor networking = context.get_executor();
    checkOnAndOff(asio::any_io_executor(asio::make_strand(networking)));
}

TEST(ThreadCheckDeathTest, CheckThreadNamesWhatItExpected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    checkThread(true, "main thread");
    EXPECT_DEATH(checkThread(false, "main thread"), "thread check failed: main thread");
}

#else

TEST(ThreadCheckTest, CompiledOutChecksPassAnywhere) {
    OwningThread owner;
    std::thread([&] { owner.check("test thread"); }).join();
    checkThread(false, "main thread");
}

#endif

}  // namespace
}  // namespace harrowlin
