#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harrowlin/core/async.h"
#include "harrowlin/screen/media_sink.h"

namespace harrowlin::agent {

class MediaTicketStore;

// How much may wait for one viewer behind the frame being written to it. A viewer that reads
// slower than frames arrive loses the frames that wait and then every frame up to the next key
// frame, so it costs the agent at most this much memory and never delays the other viewers.
struct MediaServerLimits {
    std::size_t maxQueuedFrames = 8;
    std::size_t maxQueuedBytes = 8 * 1024 * 1024;
    // Connections waiting in the ticket gate at once, in all and from one source address. When
    // either is full, the oldest waiting connection (of that address) is closed to make room.
    std::size_t maxGatedConnections = 64;
    std::size_t maxGatedPerSource = 8;
    // Rejection lines are written at most this often; the next one says how many were held back.
    std::chrono::milliseconds rejectionLogInterval{1000};
};

// The media port: admits a TCP connection once it presents a valid media ticket, then sends it
// every media frame record of the screen stream.
//
// A new connection has `ticketTimeout` to send one ticket frame (a 4-byte big-endian length of 1
// to 1024, then the ticket text in UTF-8); it is closed on a timeout, a malformed frame, a ticket
// that does not redeem, or an end of stream before the whole frame. Without a ticket store every
// connection is admitted at once. Each connection runs on a strand of its own with one write in
// flight. A new viewer gets its first record at the next key frame: what comes before it cannot
// be decoded without the frames it missed. A viewer that half-closes its side stays a viewer;
// it ends when a write to it fails (or it resets) and at stop().
class MediaServer final : public MediaSink {
  public:
    // Called on a networking thread each time a viewer is admitted, so that the encoder can be
    // asked for a key frame at once instead of the viewer waiting for the next one. Must return
    // at once.
    using ViewerAdmitted = std::function<void()>;

    // executor: the networking io_context's executor; every connection gets a strand on it.
    MediaServer(asio::any_io_executor executor, std::shared_ptr<MediaTicketStore> tickets,
                std::chrono::duration<double> ticketTimeout, MediaServerLimits limits = {});
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;
    // Stops: every connection is closed.
    ~MediaServer() override;

    // Listens on `port` (0: the system chooses) on each bind host; an empty list, or an empty
    // host, means all interfaces. Closes the listeners of an earlier start first. Returns the
    // port of the last listener. Throws std::system_error naming the address when a listener
    // cannot be opened; listeners opened before it keep accepting until stop().
    asio::awaitable<std::uint16_t> start(std::uint16_t port, std::vector<std::string> bindHosts);

    // Sets what is called when a viewer is admitted (nothing by default). The stream that feeds
    // this server is made after it, so it is given here rather than at construction. Any thread.
    void setViewerAdmitted(ViewerAdmitted onViewerAdmitted);

    // Closes the listeners, the admitted connections and the connections still in the ticket
    // gate. New connections are refused from its return on. Any thread.
    void stop();

    // The port of the last start; 0 before a start and after stop(). Any thread.
    std::uint16_t boundPort() const;

    // Admitted connections. Any thread.
    std::size_t connectionCount() const;

    // Encodes the frame's record once and queues the same bytes for every admitted connection.
    // Called on the encoder's output thread; never blocks on a connection and never throws.
    void broadcast(const protocol::MediaFrame& frame) override;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::agent
