#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/message_channel.h"
#include "harrowlin/sdk/sdk_error.h"
#include "message_limits.h"
#include "tcp_connection.h"

namespace harrowlin::sdk {

namespace {

// The most one read takes from the socket.
constexpr std::size_t kReadSize = 64 * 1024;
// Received messages kept for the receiver before the reader pauses: this many, or this many bytes.
constexpr std::size_t kPendingLimit = 256;
constexpr std::size_t kPendingBytesLimit = 4 * 1024 * 1024;

}  // namespace

struct detail::TCPMessageChannelState {
    explicit TCPMessageChannelState(asio::any_io_executor executor)
        : executor(std::move(executor)) {}

    // Closes the channel for good when ended is still its connection (an earlier, replaced
    // connection that ends changes nothing).
    void closeIfCurrent(const std::shared_ptr<detail::TCPConnection>& ended) {
        {
            std::lock_guard guard(lock);
            if (connection != ended) return;
        }
        close();
    }

    void close() {
        std::shared_ptr<detail::TCPConnection> taken;
        {
            std::lock_guard guard(lock);
            closed = true;
            taken = std::move(connection);
            connection.reset();
        }
        if (taken) taken->cancel();
        pending->finish();
    }

    const asio::any_io_executor executor;
    const std::shared_ptr<AsyncQueue<protocol::Bytes>> pending =
        std::make_shared<AsyncQueue<protocol::Bytes>>(
            [](const protocol::Bytes& message) { return message.size(); });

    std::mutex lock;  // guards connection and closed
    std::shared_ptr<detail::TCPConnection> connection;
    bool closed = false;
};

namespace {

asio::awaitable<void> readMessages(std::weak_ptr<detail::TCPMessageChannelState> weak,
                                   std::shared_ptr<AsyncQueue<protocol::Bytes>> pending,
                                   std::shared_ptr<detail::TCPConnection> connection) {
    protocol::FrameDecoder decoder(static_cast<std::uint32_t>(detail::kMaxMessageBytes));
    std::vector<std::uint8_t> buffer(kReadSize);
    for (;;) {
        auto [ec, n] = co_await connection->socket().async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto state = weak.lock();
        if (!state) co_return;
        // What a read brought is delivered before its end or error is acted on.
        for (auto& message : decoder.push({buffer.data(), n})) pending->push(std::move(message));
        // A frame longer than any message cannot be read past: the stream ends here.
        if (ec || decoder.oversized()) {
            state->closeIfCurrent(connection);
            co_return;
        }
        state.reset();
        // A receiver that falls behind pauses the reader, and TCP holds back the agent.
        if (!co_await pending->waitForRoom(kPendingLimit, kPendingBytesLimit)) co_return;
    }
}

}  // namespace

std::shared_ptr<TCPMessageChannel> TCPMessageChannel::create(
    asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::chrono::milliseconds connectTimeout) {
    detail::checkTimeout(connectTimeout);
    return std::shared_ptr<TCPMessageChannel>(
        new TCPMessageChannel(std::move(executor), std::move(host), port, connectTimeout));
}

TCPMessageChannel::TCPMessageChannel(asio::any_io_executor executor, std::string host,
                                     std::uint16_t port, std::chrono::milliseconds connectTimeout)
    : host_(std::move(host)),
      port_(port),
      connectTimeout_(connectTimeout),
      state_(std::make_shared<State>(std::move(executor))) {}

TCPMessageChannel::~TCPMessageChannel() {
    state_->close();
}

asio::awaitable<void> TCPMessageChannel::connect() {
    auto self = shared_from_this();
    auto connection = std::make_shared<detail::TCPConnection>(state_->executor);
    std::shared_ptr<detail::TCPConnection> earlier;
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) throw SDKError::disconnected();
        earlier = std::exchange(state_->connection, connection);
    }
    // One connection per channel: connecting again ends the earlier one.
    if (earlier) earlier->cancel();
    co_await connection->open(host_, port_, connectTimeout_, "connect");
    asio::co_spawn(connection->strand(), readMessages(state_, state_->pending, connection),
                   asio::detached);
}

asio::awaitable<void> TCPMessageChannel::send(protocol::Bytes message) {
    std::shared_ptr<detail::TCPConnection> connection;
    {
        std::lock_guard guard(state_->lock);
        connection = state_->connection;
    }
    if (!connection) throw SDKError::notConnected();
    co_await connection->send(std::move(message));
}

asio::awaitable<protocol::Bytes> TCPMessageChannel::receive() {
    auto state = state_;
    {
        std::lock_guard guard(state->lock);
        if (state->closed) throw SDKError::disconnected();
    }
    auto message = co_await state->pending->next();
    if (!message) throw SDKError::disconnected();
    co_return std::move(*message);
}

void TCPMessageChannel::close() {
    state_->close();
}

}  // namespace harrowlin::sdk
