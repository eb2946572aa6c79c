#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "harrowlin/core/agent_log.h"

namespace harrowlin::agent {

class ScreenStreamController;

// How long the screen stream lives. A connection holds it from its start request on, until it
// stops it, fails to start it or ends; once no connection holds it and no viewer is connected
// for kGrace, the stream stops: nobody could watch it. The stop holds the stream's controller
// until done, whoever else lets it go meanwhile (the agent stopping).
class StreamLifetime {
  public:
    // How long a stream nobody holds runs on, for a client that reconnects.
    static constexpr std::chrono::seconds kGrace{3};

    // Counts and waits on a strand of executor; log takes the line of a stop after the grace.
    StreamLifetime(const boost::asio::any_io_executor& executor,
                   std::shared_ptr<ScreenStreamController> stream, AgentLog log);
    // Cancels a grace under way; a stop already begun runs to its end.
    ~StreamLifetime();

    // Whether a viewer of the screen stream is connected (a media connection); set once, before
    // serving. Without it nobody is taken to be watching.
    void setViewed(std::function<bool()> viewed);

    // A connection takes (true) or gives up (false) its hold. Any thread; returns at once,
    // counted before the requests that the caller hands over afterwards.
    void hold(bool held);

  private:
    // The holders' count, the viewed check and the grace timer; on the strand, shared with the
    // timer's handler, which keeps it past the lifetime's end only until the timer is cancelled.
    struct Holders;

    const std::shared_ptr<ScreenStreamController> stream_;
    const AgentLog log_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::shared_ptr<Holders> holders_;
};

}  // namespace harrowlin::agent
