#include "harrowlin/sdk/media_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <vector>

#include "harrowlin/sdk/relay_url.h"
#include "harrowlin/sdk/sdk_error.h"
#include "tcp_connection.h"
#include "websocket_link.h"

namespace harrowlin::sdk {

namespace {

// The most one read takes from the media connection.
constexpr std::size_t kReadSize = 1024 * 1024;
// Frames waiting for the consumer before the client stops reading: this many, or this many bytes.
constexpr std::size_t kFrameLimit = 32;
constexpr std::size_t kFrameBytesLimit = 64 * 1024 * 1024;
// The longest meta and payload of a record: the meta is a few numbers, the payload one access
// unit, which even for an 8K picture at the encoder's worst stays well below this. A record that
// announces more ends the stream rather than being held.
constexpr std::uint32_t kMaxMetaLength = 64 * 1024;
constexpr std::uint32_t kMaxPayloadLength = 128 * 1024 * 1024;

using FrameQueue = AsyncQueue<protocol::MediaFrame>;

std::shared_ptr<FrameQueue> makeFrameQueue() {
    return std::make_shared<FrameQueue>(
        [](const protocol::MediaFrame& frame) { return frame.payload.size(); });
}

protocol::MediaFrameDecoder makeDecoder() {
    return protocol::MediaFrameDecoder(kMaxMetaLength, kMaxPayloadLength);
}

}  // namespace

struct detail::MediaClientState {
    explicit MediaClientState(asio::any_io_executor executor) : executor(std::move(executor)) {}

    // Ends whatever is open. With `only`, only when that is still the current stream: a stream
    // that ended or was dropped after a newer connect leaves the newer one alone.
    void disconnect(const FrameQueue* only = nullptr) {
        std::shared_ptr<detail::TCPConnection> taken;
        std::shared_ptr<detail::WebSocketLink> takenRelay;
        std::shared_ptr<FrameQueue> frames;
        {
            std::lock_guard guard(lock);
            if (only && continuation.get() != only) return;
            taken = std::move(connection);
            takenRelay = std::move(relayLink);
            frames = std::move(continuation);
            connection.reset();
            relayLink.reset();
            continuation.reset();
        }
        if (taken) taken->cancel();
        if (takenRelay) takenRelay->close();
        if (frames) frames->finish();
    }

    AsyncStream<protocol::MediaFrame> stream(const std::shared_ptr<FrameQueue>& frames,
                                             const std::shared_ptr<MediaClientState>& self) {
        return AsyncStream<protocol::MediaFrame>(
            frames, [weak = std::weak_ptr<MediaClientState>(self), only = frames.get()] {
                if (auto state = weak.lock()) state->disconnect(only);
            });
    }

    const asio::any_io_executor executor;
    std::mutex lock;  // guards the fields below
    std::shared_ptr<detail::TCPConnection> connection;
    std::shared_ptr<detail::WebSocketLink> relayLink;
    std::shared_ptr<FrameQueue> continuation;
};

namespace {

asio::awaitable<void> readRecords(std::weak_ptr<detail::MediaClientState> weak,
                                  std::shared_ptr<detail::TCPConnection> connection,
                                  std::shared_ptr<FrameQueue> frames) {
    // A decoder per connection: bytes of a record cut short by an earlier connection must not
    // prefix the next one's.
    auto decoder = makeDecoder();
    std::vector<std::uint8_t> buffer(kReadSize);
    for (;;) {
        auto [ec, n] = co_await connection->socket().async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        for (auto& frame : decoder.push({buffer.data(), n})) frames->push(std::move(frame));
        if (ec || decoder.oversized()) {
            if (auto state = weak.lock()) state->disconnect(frames.get());
            frames->finish();
            co_return;
        }
        if (!co_await frames->waitForRoom(kFrameLimit, kFrameBytesLimit)) co_return;
    }
}

asio::awaitable<void> readRelayRecords(std::weak_ptr<detail::MediaClientState> weak,
                                       std::shared_ptr<detail::WebSocketLink> link,
                                       std::shared_ptr<FrameQueue> frames) {
    auto decoder = makeDecoder();
    for (;;) {
        protocol::Bytes message;
        bool ended = false;
        try {
            message = co_await link->read();
        } catch (...) {
            // Closed, cancelled or broken: the stream ends, without an error.
            ended = true;
        }
        // Records need not line up with messages: the decoder joins them.
        if (!ended) {
            for (auto& frame : decoder.push(message)) frames->push(std::move(frame));
        }
        if (ended || decoder.oversized()) {
            if (auto state = weak.lock()) state->disconnect(frames.get());
            frames->finish();
            co_return;
        }
        if (!co_await frames->waitForRoom(kFrameLimit, kFrameBytesLimit)) co_return;
    }
}

}  // namespace

std::shared_ptr<MediaClient> MediaClient::create(asio::any_io_executor executor,
                                                 std::chrono::milliseconds connectTimeout) {
    detail::checkTimeout(connectTimeout);
    return std::shared_ptr<MediaClient>(new MediaClient(std::move(executor), connectTimeout));
}

MediaClient::MediaClient(asio::any_io_executor executor, std::chrono::milliseconds connectTimeout)
    : connectTimeout_(connectTimeout), state_(std::make_shared<State>(std::move(executor))) {}

MediaClient::~MediaClient() {
    state_->disconnect();
}

asio::awaitable<AsyncStream<protocol::MediaFrame>> MediaClient::connect(std::string host,
                                                                        std::uint16_t port,
                                                                        std::string ticket) {
    auto state = state_;
    state->disconnect();
    auto connection = std::make_shared<detail::TCPConnection>(state->executor);
    {
        std::lock_guard guard(state->lock);
        state->connection = connection;
    }
    auto open = connection->open(std::move(host), port, connectTimeout_, "media connect");
    co_await std::move(open);

    // The ticket is the first frame; a refused one shows as the end of the stream.
    connection->sendAndForget(protocol::Bytes(ticket.begin(), ticket.end()));
    auto frames = makeFrameQueue();
    {
        std::lock_guard guard(state->lock);
        if (state->connection != connection)
            throw SDKError::disconnected();  // disconnect() came first
        state->continuation = frames;
    }
    asio::co_spawn(connection->strand(), readRecords(state, connection, frames), asio::detached);
    co_return state->stream(frames, state);
}

asio::awaitable<AsyncStream<protocol::MediaFrame>> MediaClient::connectViaRelay(
    std::string url, std::optional<std::string> token, RelayOptions options) {
    auto state = state_;
    state->disconnect();
    auto link =
        detail::WebSocketLink::open(state->executor, appendingRelayToken(url, token), options);
    {
        std::lock_guard guard(state->lock);
        state->relayLink = link;
    }
    auto forget = [state] { state->disconnect(); };
    auto opening = link->openedOrForgotten(forget);
    co_await std::move(opening);
    auto frames = makeFrameQueue();
    {
        std::lock_guard guard(state->lock);
        if (state->relayLink != link) throw SDKError::disconnected();  // disconnect() came first
        state->continuation = frames;
    }
    asio::co_spawn(state->executor, readRelayRecords(state, link, frames), asio::detached);
    co_return state->stream(frames, state);
}

void MediaClient::disconnect() {
    state_->disconnect();
}

}  // namespace harrowlin::sdk
