// g++ 12 takes the sized delete of Asio's coroutine frames, inlined into some coroutines, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "harrowlin/sdk/agent_control_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "harrowlin/protocol/envelope.h"
#include "harrowlin/sdk/sdk_error.h"

namespace harrowlin::sdk {

using protocol::MessageType;
using protocol::Payload;

namespace {

// Output of one terminal session kept for a consumer that falls behind: past this many chunks or
// bytes the connection is not read until the consumer has taken half of it.
constexpr std::size_t kTerminalOutputChunks = 1024;
constexpr std::size_t kTerminalOutputBytes = 1024 * 1024;

std::shared_ptr<AsyncQueue<protocol::Bytes>> makeOutputQueue() {
    return std::make_shared<AsyncQueue<protocol::Bytes>>(
        [](const protocol::Bytes& chunk) { return chunk.size(); });
}

}  // namespace

std::shared_ptr<AgentControlClient> AgentControlClient::create(asio::any_io_executor executor) {
    return std::shared_ptr<AgentControlClient>(new AgentControlClient(std::move(executor)));
}

AgentControlClient::AgentControlClient(asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

AgentControlClient::~AgentControlClient() {
    // Nothing can wait here any more (requests and sessions hold the client); what is left is the
    // channel and the streams of sessions already dropped.
    std::shared_ptr<Link> link;
    {
        std::lock_guard guard(lock_);
        link = std::move(link_);
    }
    if (link) link->channel->close();
    failAllPending(nullptr, std::make_exception_ptr(SDKError::disconnected()));
}

asio::awaitable<void> AgentControlClient::connect(std::string host, std::uint16_t port) {
    auto channel = TCPMessageChannel::create(executor_, std::move(host), port, 10.0);
    auto op = connect(std::shared_ptr<MessageChannel>(std::move(channel)));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::connectViaRelay(std::string url,
                                                          std::optional<std::string> token) {
    auto channel = RelayMessageChannel::create(executor_, url, token);
    auto op = connect(std::shared_ptr<MessageChannel>(std::move(channel)));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::connect(std::shared_ptr<MessageChannel> channel) {
    auto self = shared_from_this();
    co_await channel->connect();
    auto link = std::make_shared<Link>();
    link->channel = std::move(channel);
    std::shared_ptr<Link> earlier;
    {
        std::lock_guard guard(lock_);
        earlier = std::exchange(link_, link);
        if (earlier) earlier->ended = true;
    }
    // Nothing more comes on the earlier channel: what waits on it fails now, without a report
    // (its loop may be held up behind unread terminal output, and ends later).
    if (earlier) {
        earlier->channel->close();
        failAllPending(earlier.get(), std::make_exception_ptr(SDKError::disconnected()));
    }
    asio::co_spawn(executor_, receiveLoop(weak_from_this(), link), asio::detached);
}

void AgentControlClient::disconnect() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard guard(lock_);
        link = std::move(link_);
        link_.reset();
        if (link) link->ended = true;
    }
    if (link) link->channel->close();
    failAllPending(nullptr, std::make_exception_ptr(SDKError::disconnected()));
}

void AgentControlClient::setOnDisconnect(std::function<void()> onDisconnect) {
    std::lock_guard guard(lock_);
    onDisconnect_ = std::move(onDisconnect);
}

asio::awaitable<void> AgentControlClient::receiveLoop(std::weak_ptr<AgentControlClient> weak,
                                                      std::shared_ptr<Link> link) {
    for (;;) {
        protocol::Bytes message;
        try {
            message = co_await link->channel->receive();
        } catch (...) {
            break;  // whatever the error: the connection is over
        }
        std::shared_ptr<AsyncQueue<protocol::Bytes>> output;
        {
            auto self = weak.lock();
            if (!self) co_return;
            output = self->ingest(message);
        }
        // A session whose consumer falls behind stops the reading of the whole connection (there
        // is no other way to hold the agent back); a consumer that goes away releases it.
        if (output) co_await output->waitForRoom(kTerminalOutputChunks, kTerminalOutputBytes);
    }
    auto self = weak.lock();
    if (!self) co_return;
    std::function<void()> report;
    {
        std::lock_guard guard(self->lock_);
        link->ended = true;
        // A channel that disconnect() took or a new connect replaced ended on purpose.
        if (self->link_ == link) report = self->onDisconnect_;
    }
    self->failAllPending(link.get(), std::make_exception_ptr(SDKError::disconnected()));
    if (report) report();
}

std::shared_ptr<AsyncQueue<protocol::Bytes>> AgentControlClient::ingest(
    const protocol::Bytes& message) {
    std::optional<protocol::Envelope> envelope;
    try {
        envelope.emplace(protocol::decodeEnvelope(message));
    } catch (const std::exception&) {
        return nullptr;  // not an envelope this client can read: dropped
    }
    if (envelope->correlationID) {
        detail::Waiter<Payload> requester;
        {
            std::lock_guard guard(lock_);
            const auto entry = pending_.find(envelope->correlationID->rawValue);
            if (entry == pending_.end() || entry->second.reply)
                return nullptr;  // nobody asked, or asked already
            if (!entry->second.requester) {
                // The requester is still finishing its send: it finds the reply here.
                entry->second.reply.emplace(std::move(envelope->payload));
                return nullptr;
            }
            requester = std::move(entry->second.requester);
            pending_.erase(entry);
        }
        requester.resume(std::move(envelope->payload));
        return nullptr;
    }
    if (const auto* output = envelope->payload.getIf<protocol::TerminalOutput>()) {
        std::shared_ptr<AsyncQueue<protocol::Bytes>> sink;
        {
            std::lock_guard guard(lock_);
            const auto entry = terminalSinks_.find(output->sessionId);
            if (entry == terminalSinks_.end()) return nullptr;
            sink = entry->second.output;
        }
        // The envelope is this loop's own: its bytes move on.
        sink->push(std::move(const_cast<protocol::TerminalOutput*>(output)->data));
        return sink;
    }
    if (const auto* exit = envelope->payload.getIf<protocol::TerminalExit>()) {
        std::shared_ptr<AsyncQueue<protocol::Bytes>> sink;
        {
            std::lock_guard guard(lock_);
            const auto entry = terminalSinks_.find(exit->sessionId);
            if (entry == terminalSinks_.end()) return nullptr;
            sink = std::move(entry->second.output);
            terminalSinks_.erase(entry);
        }
        sink->finish();
    }
    return nullptr;
}

void AgentControlClient::failAllPending(const Link* link, const std::exception_ptr& error) {
    std::vector<detail::Waiter<Payload>> requesters;
    std::vector<std::shared_ptr<AsyncQueue<protocol::Bytes>>> sinks;
    {
        std::lock_guard guard(lock_);
        for (auto entry = pending_.begin(); entry != pending_.end();) {
            if ((link && entry->second.link != link) || entry->second.reply) {
                ++entry;
                continue;
            }
            if (!entry->second.requester) {
                // Still sending: the requester finds the failure when it comes to wait.
                entry->second.failure = error;
                ++entry;
                continue;
            }
            requesters.push_back(std::move(entry->second.requester));
            entry = pending_.erase(entry);
        }
        for (auto entry = terminalSinks_.begin(); entry != terminalSinks_.end();) {
            if (link && entry->second.link != link) {
                ++entry;
                continue;
            }
            sinks.push_back(std::move(entry->second.output));
            entry = terminalSinks_.erase(entry);
        }
    }
    for (auto& requester : requesters) requester.fail(error);
    for (auto& sink : sinks) sink->finish();
}

std::shared_ptr<AgentControlClient::Link> AgentControlClient::currentLink() {
    std::lock_guard guard(lock_);
    if (!link_) throw SDKError::notConnected();
    return link_;
}

asio::awaitable<Payload> AgentControlClient::request(Payload payload) {
    auto link = currentLink();
    auto op = requestOn(std::move(link), std::move(payload));
    co_return co_await std::move(op);
}

asio::awaitable<Payload> AgentControlClient::requestOn(std::shared_ptr<Link> link,
                                                       Payload payload) {
    auto self = shared_from_this();
    const auto id = protocol::MessageID::generate();
    auto encoded = protocol::encodeEnvelope(protocol::Envelope::request(std::move(payload), id));
    const std::string& key = id.rawValue;
    {
        // Registered before the send, so that no reply can come before its entry. On a connection
        // whose loop has already ended no reply can come at all.
        std::lock_guard guard(lock_);
        Pending entry{link.get(), {}, std::nullopt, nullptr};
        if (link->ended) entry.failure = std::make_exception_ptr(SDKError::disconnected());
        pending_.emplace(key, std::move(entry));
    }
    std::exception_ptr sendFailure;
    try {
        co_await link->channel->send(std::move(encoded));
    } catch (...) {
        sendFailure = std::current_exception();
    }
    if (sendFailure) {
        std::lock_guard guard(lock_);
        pending_.erase(key);
    }
    if (sendFailure) std::rethrow_exception(sendFailure);

    std::optional<Payload> reply;
    std::exception_ptr failure;
    auto takeOutcome = [&](std::unordered_map<std::string, Pending>::iterator entry) {
        reply = std::move(entry->second.reply);
        failure = entry->second.failure;
        if (!reply && !failure) return false;
        pending_.erase(entry);
        return true;
    };
    bool settled = false;
    {
        std::lock_guard guard(lock_);
        const auto entry = pending_.find(key);
        settled = entry == pending_.end() || takeOutcome(entry);
    }
    if (!settled) {
        auto park = [&](detail::Waiter<Payload> requester) {
            std::unique_lock guard(lock_);
            const auto entry = pending_.find(key);
            if (entry != pending_.end() && !takeOutcome(entry)) {
                entry->second.requester = std::move(requester);
                return;
            }
            guard.unlock();
            // Settled between the check and now.
            if (reply) {
                requester.resumeLater(std::move(*reply));
            } else {
                requester.failLater(failure ? failure
                                            : std::make_exception_ptr(SDKError::disconnected()));
            }
        };
        reply.emplace(co_await detail::suspend<Payload>(park));
    }
    if (!reply)
        std::rethrow_exception(failure ? failure
                                       : std::make_exception_ptr(SDKError::disconnected()));
    if (const auto* error = reply->getIf<protocol::ProtocolError>()) throw SDKError::agent(*error);
    co_return std::move(*reply);
}

asio::awaitable<void> AgentControlClient::sendOneWay(Payload payload) {
    auto link = currentLink();
    auto encoded = protocol::encodeEnvelope(protocol::Envelope::request(std::move(payload)));
    co_await link->channel->send(std::move(encoded));
}

// --- Terminal sessions

asio::awaitable<std::shared_ptr<TerminalSession>> AgentControlClient::openTerminal(
    std::optional<std::string> shell, std::uint16_t cols, std::uint16_t rows) {
    auto self = shared_from_this();
    auto link = currentLink();
    auto op = requestOn(link, Payload::terminalOpen({std::move(shell), cols, rows}));
    auto reply = co_await std::move(op);
    const auto* opened = reply.getIf<protocol::TerminalOpened>();
    if (!opened) throw SDKError::unexpectedResponse(reply.messageType());

    auto output = makeOutputQueue();
    bool ended = false;
    {
        std::lock_guard guard(lock_);
        ended = link->ended;
        if (!ended) terminalSinks_[opened->sessionId] = Sink{output, link.get()};
    }
    // The connection ended between the reply and now: nothing more will come for the session.
    if (ended) output->finish();
    co_return std::make_shared<TerminalSession>(opened->sessionId,
                                                AsyncStream<protocol::Bytes>(output), self);
}

asio::awaitable<void> AgentControlClient::closeTerminal(std::string sessionId) {
    auto self = shared_from_this();
    // The reply comes behind whatever the session still prints: output that nobody reads must not
    // hold it back, so while the close is out, the session's output is kept without pausing.
    std::shared_ptr<AsyncQueue<protocol::Bytes>> closing;
    {
        std::lock_guard guard(lock_);
        if (const auto entry = terminalSinks_.find(sessionId); entry != terminalSinks_.end())
            closing = entry->second.output;
    }
    if (closing) closing->setBounded(false);
    auto op = request(Payload::terminalClose({sessionId}));
    std::optional<Payload> answer;
    std::exception_ptr failure;
    try {
        answer.emplace(co_await std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The session goes on, and so does its bound.
        if (closing) closing->setBounded(true);
        std::rethrow_exception(failure);
    }
    auto reply = std::move(*answer);
    std::shared_ptr<AsyncQueue<protocol::Bytes>> sink;
    {
        std::lock_guard guard(lock_);
        if (const auto entry = terminalSinks_.find(sessionId); entry != terminalSinks_.end()) {
            sink = std::move(entry->second.output);
            terminalSinks_.erase(entry);
        }
    }
    if (sink) sink->finish();
    if (reply.messageType() != MessageType::ack)
        throw SDKError::unexpectedResponse(reply.messageType());
}

TerminalSession::TerminalSession(std::string id, AsyncStream<protocol::Bytes> output,
                                 std::shared_ptr<AgentControlClient> client)
    : id_(std::move(id)), output_(std::move(output)), client_(std::move(client)) {}

asio::awaitable<void> TerminalSession::send(protocol::Bytes data) {
    auto op = client_->sendOneWay(Payload::terminalInput({id_, std::move(data)}));
    co_await std::move(op);
}

asio::awaitable<void> TerminalSession::sendText(std::string text) {
    auto op = send(protocol::Bytes(text.begin(), text.end()));
    co_await std::move(op);
}

asio::awaitable<void> TerminalSession::resize(std::uint16_t cols, std::uint16_t rows) {
    auto op = client_->sendOneWay(Payload::terminalResize({id_, cols, rows}));
    co_await std::move(op);
}

asio::awaitable<void> TerminalSession::close() {
    auto op = client_->closeTerminal(id_);
    co_await std::move(op);
}

}  // namespace harrowlin::sdk
