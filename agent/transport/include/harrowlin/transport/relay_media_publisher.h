#pragma once

#include <memory>
#include <string>

#include "harrowlin/core/async.h"
#include "harrowlin/core/relay_access.h"
#include "harrowlin/screen/media_sink.h"

namespace harrowlin::agent {

// Limits of the publisher's queue: beyond them what waits is dropped and the link skips to the
// next key frame, as a slow viewer of the media server does.
struct RelayMediaLimits {
    std::size_t maxQueuedFrames = 8;
    std::size_t maxQueuedBytes = 8 * 1024 * 1024;
};

// A media sink that sends every frame of the screen stream to a relay, one media frame record
// per binary WebSocket message. It keeps its link open as the relay connector does (same
// back-off, same TLS checks). broadcast() never blocks the encoder's thread: frames wait in a
// bounded queue.
class RelayMediaPublisher final : public MediaSink {
  public:
    // url: a ws:// or wss:// URL (std::invalid_argument otherwise). access: the agent token and
    // the relay's certificates. Nothing is opened yet.
    RelayMediaPublisher(asio::any_io_executor executor, const std::string& url,
                        RelayMediaLimits limits = {}, RelayAccess access = {});
    RelayMediaPublisher(const RelayMediaPublisher&) = delete;
    RelayMediaPublisher& operator=(const RelayMediaPublisher&) = delete;
    ~RelayMediaPublisher() override;

    // Starts opening links until stop(). Returns at once; any thread.
    void connect();

    // Closes the link with "going away" and stops the retries; frames are dropped from then on.
    asio::awaitable<void> stop();

    // Encodes the record and queues it on the open link; without one the frame is dropped.
    // Called on the encoder's output thread; never blocks and never throws.
    void broadcast(const protocol::MediaFrame& frame) override;

    const std::string& url() const;

    class Uplink;

  private:
    std::shared_ptr<Uplink> uplink_;
};

}  // namespace harrowlin::agent
