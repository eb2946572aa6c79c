#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace harrowlin::net {

// Something that coroutines wait for and another party announces: every coroutine waiting in
// wait() resumes at the next notify(). Nothing is remembered: a notify() with nobody waiting is
// lost, so a waiter looks at its condition before each wait. On the executor it was made with.
class Event {
  public:
    explicit Event(boost::asio::any_io_executor executor);

    // Resumes every coroutine waiting now.
    void notify() { timer_.cancel(); }

    // Returns at the next notify(). Throws boost::system::system_error (operation_aborted) when
    // the waiting coroutine is cancelled instead.
    boost::asio::awaitable<void> wait();

  private:
    boost::asio::steady_timer timer_;  // never expires: notify() cancels its waits
};

}  // namespace harrowlin::net
