#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/sdk/async_queue.h"
#include "harrowlin/sdk/message_channel.h"

namespace harrowlin::sdk {

namespace detail {
struct MediaClientState;  // the connection or relay link and the current stream (internal)
}  // namespace detail

// The client end of the media channel: the agent's media port with a ticket from the control
// channel, or a relay link, handed back as a stream of media frame records. After connect has
// returned, every failure (a refused ticket, a closed connection, a broken relay) shows only as
// the end of the stream. Frames are never dropped in the client; while the consumer falls behind
// (32 frames or 64 MiB waiting) it stops reading, so the agent holds them back (and skips to its
// next key frame). A record announcing a meta over 64 KiB or a payload over 128 MiB ends the
// stream.
//
// Destroying the stream ends the connection; so does disconnect(). Connecting again ends the
// earlier connection and its stream first. Any thread.
class MediaClient : public std::enable_shared_from_this<MediaClient> {
  public:
    // connectTimeout bounds the wait for the TCP connection: not negative, else
    // std::invalid_argument.
    static std::shared_ptr<MediaClient> create(asio::any_io_executor executor,
                                               std::chrono::milliseconds connectTimeout);
    ~MediaClient();
    MediaClient(const MediaClient&) = delete;
    MediaClient& operator=(const MediaClient&) = delete;

    // Connects to host:port, sends the ticket as the first frame and starts receiving. Throws
    // SDKError: connectionFailed("invalid port 0"), connectionFailed(<error text>),
    // connectionFailed("media connect timed out after <whole seconds>s"), or disconnected when
    // disconnect() comes first.
    asio::awaitable<AsyncStream<protocol::MediaFrame>> connect(std::string host, std::uint16_t port,
                                                               std::string ticket);
    // Opens the relay's media link (token appended as RelayMessageChannel::create does) and returns
    // once the relay took it; records may be split across messages. Throws as
    // RelayMessageChannel::connect() does (SDKError::relayRefused with the relay's HTTP status,
    // connectionFailed otherwise), or disconnected when disconnect() comes first.
    asio::awaitable<AsyncStream<protocol::MediaFrame>> connectViaRelay(
        std::string url, std::optional<std::string> token, RelayOptions options = {});
    // Ends the connection and the stream. Idempotent.
    void disconnect();

  private:
    using State = detail::MediaClientState;

    MediaClient(asio::any_io_executor executor, std::chrono::milliseconds connectTimeout);

    const std::chrono::milliseconds connectTimeout_;
    const std::shared_ptr<State> state_;
};

}  // namespace harrowlin::sdk
