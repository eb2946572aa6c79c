/*
 * Keeps a screen stream running while anything holds it. Once the last holder lets go, it stops
 * the stream after a grace period unless the viewer check still reports it watched. Every change
 * to the shared Holders state is posted to one strand, so hold, setViewed, the destructor and the
 * timer callback never run at once. Holders is shared by the lifetime and by every pending
 * callback, so a timer wait can outlive the StreamLifetime; the ended flag makes such a late wait
 * do nothing.
 */
#include "harrowlin/screen/stream_lifetime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>

#include "harrowlin/screen/screen_stream_controller.h"

namespace harrowlin::agent {

namespace asio = boost::asio;

struct StreamLifetime::Holders {
    explicit Holders(asio::any_io_executor strand) : timer(std::move(strand)) {}

    // Number of hold(true) calls not yet matched by hold(false); only its drop to zero starts the
    // grace timer.
    std::size_t count = 0;
    std::function<bool()> viewed;
    asio::steady_timer timer;
    bool ended = false;  // the lifetime is gone

    // Looks again after the grace period: stops the stream when still nobody holds or views it.
    static void watch(std::shared_ptr<Holders> self, std::shared_ptr<ScreenStreamController> stream,
                      AgentLog log) {
        self->timer.expires_after(kGrace);
        self->timer.async_wait([self, stream, log](const boost::system::error_code& ec) {
            // A cancelled wait (a new holder or the destructor) arrives with ec set; a holder that
            // came back also keeps the stream.
            if (ec || self->ended || self->count > 0) return;
            if (self->viewed && self->viewed()) {
                // Still viewed: wait another whole grace period instead of stopping.
                watch(self, stream, log);
                return;
            }
            log.info("screen stream stopped: no connection that could watch it remains");
            // The coroutine captures the controller's shared_ptr, so the controller lives until
            // stopStream has finished.
            asio::co_spawn(self->timer.get_executor(), stop(stream), asio::detached);
        });
    }

    // Stops the stream, holding its controller until done.
    static asio::awaitable<void> stop(std::shared_ptr<ScreenStreamController> stream) {
        co_await stream->stopStream();
    }
};

StreamLifetime::StreamLifetime(const asio::any_io_executor& executor,
                               std::shared_ptr<ScreenStreamController> stream, AgentLog log)
    : stream_(std::move(stream)),
      log_(std::move(log)),
      strand_(asio::make_strand(executor)),
      holders_(std::make_shared<Holders>(strand_)) {}

StreamLifetime::~StreamLifetime() {
    // Posted rather than done here because the timer callback runs on the strand; the lambda's
    // copy of holders keeps the state alive until it runs.
    asio::post(strand_, [holders = holders_] {
        holders->ended = true;
        holders->timer.cancel();
    });
}

void StreamLifetime::setViewed(std::function<bool()> viewed) {
    asio::post(strand_, [holders = holders_, viewed = std::move(viewed)]() mutable {
        holders->viewed = std::move(viewed);
    });
}

void StreamLifetime::hold(bool held) {
    if (!stream_) return;
    asio::post(strand_, [holders = holders_, stream = stream_, log = log_, held] {
        if (held) {
            ++holders->count;
            holders->timer.cancel();
        } else if (holders->count > 0 && --holders->count == 0) {
            Holders::watch(holders, stream, log);
        }
    });
}

}  // namespace harrowlin::agent
