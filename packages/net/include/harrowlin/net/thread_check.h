#pragma once

// Checks of which thread runs the code, for state that its comments give to one thread or one
// strand. They are compiled in where HARROWLIN_THREAD_CHECKS is defined, in every build but the
// product's whatever NDEBUG says; a check that fails names what it expected and where, and aborts.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/assert/source_location.hpp>
#include <thread>

namespace harrowlin {

// Writes "thread check failed: <expected>, at <file>:<line> in <function>" to standard error and
// aborts.
[[noreturn]] void threadCheckFailed(const char* expected, const boost::source_location& where);

// Fails when held is false; expected says where the caller should run ("main thread", say).
inline void checkThread(
    [[maybe_unused]] bool held, [[maybe_unused]] const char* expected,
    [[maybe_unused]] const boost::source_location& where = BOOST_CURRENT_LOCATION) {
#ifdef HARROWLIN_THREAD_CHECKS
    if (!held) threadCheckFailed(expected, where);
#endif
}

// Checks that the caller runs on strand (an asio::strand), for state touched on a strand only.
template <class Strand>
void assertOnStrand([[maybe_unused]] const Strand& strand,
                    [[maybe_unused]] const boost::source_location& where = BOOST_CURRENT_LOCATION) {
#ifdef HARROWLIN_THREAD_CHECKS
    if (!strand.running_in_this_thread()) threadCheckFailed("on its strand", where);
#endif
}

// The same for a strand held as an any_io_executor (a socket's, say), as asio::make_strand makes
// it on the networking executor; an executor of another kind passes unchecked.
inline void assertOnStrand(
    [[maybe_unused]] const boost::asio::any_io_executor& executor,
    [[maybe_unused]] const boost::source_location& where = BOOST_CURRENT_LOCATION) {
#ifdef HARROWLIN_THREAD_CHECKS
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    if (const auto* strand = executor.target<Strand>())
        if (!strand->running_in_this_thread()) threadCheckFailed("on its strand", where);
#endif
}

// The one thread that may use some state: the thread that made it, until the thread it is handed
// to takes it over with bind() (a worker taking up what was set up before it started).
class OwningThread {
  public:
    // From now on the calling thread owns the state.
    void bind() noexcept { owner_.store(std::this_thread::get_id()); }

    // expected names the owner in a failure ("capture thread", say).
    void check(
        [[maybe_unused]] const char* expected,
        [[maybe_unused]] const boost::source_location& where = BOOST_CURRENT_LOCATION) const {
#ifdef HARROWLIN_THREAD_CHECKS
        if (owner_.load() != std::this_thread::get_id()) threadCheckFailed(expected, where);
#endif
    }

  private:
    std::atomic<std::thread::id> owner_{std::this_thread::get_id()};
};

}  // namespace harrowlin
