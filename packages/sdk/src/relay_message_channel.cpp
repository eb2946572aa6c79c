/*
 * Carries messages to a relay over one websocket link at a time. connect opens a link and installs
 * it under State's lock, then closes the link it replaced. send and receive use the installed link
 * and throw notConnected when there is none, and close takes the link out and closes it. State is
 * held through a shared pointer, so the clearing callback from connect can still reach it after
 * the channel is gone.
 */
#include <mutex>

#include "harrowlin/sdk/message_channel.h"
#include "harrowlin/sdk/relay_url.h"
#include "harrowlin/sdk/sdk_error.h"
#include "websocket_link.h"

namespace harrowlin::sdk {

struct RelayMessageChannel::State {
    explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}

    std::shared_ptr<detail::WebSocketLink> current() {
        std::lock_guard guard(lock);
        if (!link) throw SDKError::notConnected();
        return link;
    }

    const asio::any_io_executor executor;
    std::mutex lock;  // guards link
    std::shared_ptr<detail::WebSocketLink> link;
};

// The token is put into the URL once, here; a missing or empty token leaves the URL unchanged.
std::shared_ptr<RelayMessageChannel> RelayMessageChannel::create(
    asio::any_io_executor executor, const std::string& url, const std::optional<std::string>& token,
    RelayOptions options) {
    return std::shared_ptr<RelayMessageChannel>(new RelayMessageChannel(
        std::move(executor), appendingRelayToken(url, token), std::move(options)));
}

RelayMessageChannel::RelayMessageChannel(asio::any_io_executor executor, std::string url,
                                         RelayOptions options)
    : url_(std::move(url)),
      options_(std::move(options)),
      state_(std::make_shared<State>(std::move(executor))) {}

RelayMessageChannel::~RelayMessageChannel() {
    close();
}

asio::awaitable<void> RelayMessageChannel::connect() {
    auto state = state_;
    auto link = detail::WebSocketLink::open(state->executor, url_, options_);
    std::shared_ptr<detail::WebSocketLink> earlier;
    {
        std::lock_guard guard(state->lock);
        // Installed before it opens, so a close() during opening finds the link and closes it.
        earlier = std::exchange(state->link, link);
    }
    // One link per channel: connecting again closes the earlier one.
    if (earlier) earlier->close();
    // A link that never opened is not kept: send and receive find no connection.
    auto forget = [state, link] {
        std::lock_guard guard(state->lock);
        // Compared first: a later connect may already have installed its own link, which must
        // stay.
        if (state->link == link) state->link.reset();
    };
    auto opening = link->openedOrForgotten(forget);
    co_await std::move(opening);
}

asio::awaitable<void> RelayMessageChannel::send(protocol::Bytes message) {
    // The pointer is copied under the lock, so a close or reconnect meanwhile cannot free the link
    // during the write.
    auto link = state_->current();
    co_await link->write(std::move(message));
}

asio::awaitable<protocol::Bytes> RelayMessageChannel::receive() {
    auto link = state_->current();
    co_return co_await link->read();
}

void RelayMessageChannel::close() {
    std::shared_ptr<detail::WebSocketLink> taken;
    {
        std::lock_guard guard(state_->lock);
        taken = std::move(state_->link);
        state_->link.reset();
    }
    // Closed outside the lock, as in connect.
    if (taken) taken->close();
}

}  // namespace harrowlin::sdk
