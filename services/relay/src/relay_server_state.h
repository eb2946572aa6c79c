#pragma once

// The relay server's state, shared by its acceptor and its links.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/net/server_listener.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/program/connection_count.h"
#include "harrowlin/relay/relay_server.h"
#include "relay_rooms.h"

namespace harrowlin::relay {

class Link;

// A piece of a control message or a whole media record, shared by every link it goes to.
using Message = std::shared_ptr<const std::string>;

// Everything runs on the io_context's one thread, checked with onItsThread().
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
    State(asio::io_context& io, RelayConfig config);

    // Fails unless the caller runs on the thread that runs the io_context (or, before start()
    // hands the state over, the thread that made it).
    void onItsThread(const boost::source_location& where = BOOST_CURRENT_LOCATION) const {
        thread.check("on the relay's thread", where);
    }

    // Ends the links that hold the relay up, once a second, until the server stops.
    asio::awaitable<void> sweep();

    // Takes `bytes` more of the budget for unfinished media records: false when they do not fit.
    bool takeRecordBytes(std::size_t bytes);
    // Gives bytes back to that budget and lets the links that wait for room look again.
    void releaseRecordBytes(std::size_t bytes);
    // The link waits for room in the budget: it is woken at the next release.
    void waitForRecordRoom(const std::shared_ptr<Link>& link);

    // Counts what a link dropped at once when it left, for giving memory back to the system.
    void dropped(std::size_t bytes) { droppedSinceSweep += bytes; }

    RelayUsage usage() const;

    asio::io_context& io;
    OwningThread thread;
    const RelayConfig config;
    std::optional<asio::ssl::context> tls;
    net::ServerListeners listeners;
    asio::steady_timer sweeper;
    Rooms<Link> rooms;
    bool stopped = false;

    std::size_t recordBytes = 0;  // held for unfinished media records
    std::vector<std::weak_ptr<Link>> waitingForRecordRoom;
    // Since the allocator last gave memory back: the most the relay held (as seen by the sweep)
    // and what links dropped at once when they left.
    std::size_t heldPeak = 0;
    std::size_t droppedSinceSweep = 0;

    // Connections held, in all and per address group.
    std::shared_ptr<program::ConnectionCount> connections;
};

}  // namespace harrowlin::relay
