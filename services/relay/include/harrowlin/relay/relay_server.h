#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/program/listen_config.h"
#include "harrowlin/protocol/bytes.h"

namespace harrowlin::relay {

namespace asio = boost::asio;

// Bounds that keep one link from holding the relay's memory or a room's slot forever.
struct RelayLimits {
    // The largest control message, as the agent's control port takes after authentication. It
    // passes in pieces: the relay never holds it whole.
    std::size_t maxMessageBytes = 256 * 1024 * 1024;
    // The largest media record; records are held whole, to go to every viewer.
    std::size_t maxRecordBytes = 64 * 1024 * 1024;
    // What the agents' media links together may hold of records still arriving. A link whose
    // record does not fit stops being read until others finish or leave; one that cannot go on
    // meanwhile is ended by the slow-progress check like any record that stalls.
    std::size_t unfinishedRecordBytes = 256 * 1024 * 1024;
    // A control link with more than this waiting for its peer stops being read on the other side
    // until it drains: the sender is paused, nothing is dropped. Each piece counts with what
    // holding it costs beside its bytes, so that tiny pieces cannot make the bound a multiple.
    std::size_t controlQueueBytes = 8 * 1024 * 1024;
    // What may wait for one media viewer; beyond it the viewer skips to the next key frame.
    std::size_t mediaQueueFrames = 8;
    std::size_t mediaQueueBytes = 8 * 1024 * 1024;
    // TLS, the upgrade request and the closing handshake each get this long.
    std::chrono::milliseconds handshakeTimeout{10'000};
    // A link from which nothing arrives for this long is closed; a ping goes out at half of it.
    // A client whose message waits this long for an absent agent is closed ("try again later").
    std::chrono::milliseconds idleTimeout{60'000};
    // A link whose peer takes nothing of a pending write for this long is dropped.
    std::chrono::milliseconds writeStallTimeout{60'000};
    // Connections held at once, from all peers and from one address (an IPv6 address counted
    // with its /64 network); beyond either, a new connection is closed as soon as it is accepted.
    std::size_t maxConnections = 10'000;
    std::size_t maxConnectionsPerAddress = 256;
};

// What the relay holds at a moment, by its own accounting.
struct RelayUsage {
    std::size_t connections = 0;
    // Waiting to be written to the links, with what each queued piece costs beside its bytes.
    std::size_t queuedBytes = 0;
    // Held for media records still arriving, all links together.
    std::size_t unfinishedRecordBytes = 0;
};

// Where it listens, and with both PEM texts wss only; then what is the relay's own.
struct RelayConfig : program::ListenConfig {
    // With a key, client links need a valid client token for their room and agent links an agent
    // token; without one every link is admitted.
    std::optional<protocol::Bytes> tokenKey;
    RelayLimits limits;
};

// The relay service: pairs an agent's links with its clients' links by path and passes binary
// messages between them, unchanged and in order.
//
//   /relay/<fingerprint>[?token=...]          a client's control link
//   /relay/<fingerprint>-media[?token=...]    a client's media link (a viewer)
//   the same with the query item "agent"      the agent's own links
//
// With a token key a client link needs a client token for its room and an agent link an agent
// token (401 without one); without a key every link is admitted. A newer agent link replaces the
// older one, and a newer client the older client (each closed with 1001 and a reason that says
// so). One client per agent control link: when it leaves the agent's link is closed (1001) so
// that the agent's next link starts a fresh, unauthenticated connection. A client that arrives
// while the agent is away waits for it. Control messages pass in pieces as they arrive, so the
// relay never holds a whole one; every media record of the agent goes to every viewer.
//
// Runs on the io_context it is given, which runs on one thread: the rooms need no lock.
class RelayServer {
  public:
    // Throws std::runtime_error when the TLS material does not load.
    RelayServer(asio::io_context& io, RelayConfig config);
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;
    ~RelayServer();

    // Opens the listener and returns its port. Throws std::system_error naming the address.
    std::uint16_t start();

    // Closes the listener and every link (1001). On the io_context's thread.
    void stop();

    // What the relay holds now. On the io_context's thread.
    RelayUsage usage() const;

    // The rooms, the listener and the links; defined in the module's own sources.
    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::relay
