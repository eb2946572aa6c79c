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

// Output of one terminal session kept for a consumer that falls behind. Past it the session ends
// for the client (its stream fails, the agent closes it), and the connection goes on.
constexpr std::size_t kTerminalOutputBytes = 64 * 1024 * 1024;
// Output and exits that come for a session before its "terminal.opened" reply is handled, kept for
// it: this many bytes and sessions on one connection at most, beyond them dropped.
constexpr std::size_t kEarlyOutputBytes = 4 * 1024 * 1024;
constexpr std::size_t kEarlyOutputSessions = 64;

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
                                                          std::optional<std::string> token,
                                                          RelayOptions options) {
    auto channel = RelayMessageChannel::create(executor_, url, token, std::move(options));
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
        auto self = weak.lock();
        if (!self) co_return;
        self->ingest(message, link);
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

void AgentControlClient::ingest(const protocol::Bytes& message, const std::shared_ptr<Link>& link) {
    std::optional<protocol::Envelope> envelope;
    try {
        envelope.emplace(protocol::decodeEnvelope(message));
    } catch (const std::exception&) {
        return;  // not an envelope this client can read: dropped
    }
    if (envelope->correlationID) {
        detail::Waiter<Payload> requester;
        bool forgotten = false;
        {
            std::lock_guard guard(lock_);
            const auto entry = pending_.find(envelope->correlationID->rawValue);
            if (entry == pending_.end() || entry->second.reply) {
                forgotten = entry == pending_.end();  // nobody asks (any more), or asked already
            } else if (!entry->second.requester) {
                // The requester is still finishing its send: it finds the reply here.
                entry->second.reply.emplace(std::move(envelope->payload));
                return;
            } else {
                requester = std::move(entry->second.requester);
                pending_.erase(entry);
            }
        }
        if (requester) {
            requester.resume(std::move(envelope->payload));
        } else if (const auto* opened = envelope->payload.getIf<protocol::TerminalOpened>();
                   opened && forgotten) {
            // A terminal whose opening was cancelled: nobody will read or close it.
            closeAbandonedSession(link, opened->sessionId);
        }
        return;
    }
    const auto* output = envelope->payload.getIf<protocol::TerminalOutput>();
    const auto* exit = envelope->payload.getIf<protocol::TerminalExit>();
    if (!output && !exit) return;
    const std::string& sessionId = output ? output->sessionId : exit->sessionId;
    std::shared_ptr<AsyncQueue<protocol::Bytes>> sink;
    bool overflow = false;
    {
        std::lock_guard guard(lock_);
        const auto entry = terminalSinks_.find(sessionId);
        if (entry == terminalSinks_.end()) {
            keepEarly(link.get(), sessionId, output ? &output->data : nullptr);
            return;
        }
        sink = entry->second.output;
        overflow = output && sink->weight() + output->data.size() > kTerminalOutputBytes;
        if (exit || overflow) terminalSinks_.erase(entry);
    }
    if (exit) {
        sink->finish();
        return;
    }
    if (overflow) {
        // The consumer fell too far behind: the session ends for it rather than holding memory,
        // or the connection, for it.
        sink->fail(std::make_exception_ptr(
            SDKError::connectionFailed("terminal output not read: more than " +
                                       std::to_string(kTerminalOutputBytes / (1024 * 1024)) +
                                       " MiB waited, the session was closed")));
        closeAbandonedSession(link, sessionId);
        return;
    }
    // The envelope is this loop's own: its bytes move on.
    sink->push(std::move(const_cast<protocol::TerminalOutput*>(output)->data));
}

void AgentControlClient::keepEarly(const Link* link, const std::string& sessionId,
                                   const protocol::Bytes* data) {
    auto entry = early_.find(sessionId);
    if (entry == early_.end()) {
        if (early_.size() >= kEarlyOutputSessions) return;
        entry = early_.emplace(sessionId, Early{link, {}, false}).first;
    }
    if (!data) {
        entry->second.exited = true;
        return;
    }
    if (entry->second.exited || earlyBytes_ + data->size() > kEarlyOutputBytes) return;
    earlyBytes_ += data->size();
    entry->second.output.push_back(*data);
}

void AgentControlClient::closeAbandonedSession(const std::shared_ptr<Link>& link,
                                               const std::string& sessionId) {
    {
        std::lock_guard guard(lock_);
        takeEarly(sessionId);
    }
    auto encoded =
        protocol::encodeEnvelope(protocol::Envelope::request(Payload::terminalClose({sessionId})));
    // Its "ack" is correlated to nothing pending and dropped.
    auto send = [](std::shared_ptr<Link> link, protocol::Bytes encoded) -> asio::awaitable<void> {
        try {
            co_await link->channel->send(std::move(encoded));
        } catch (...) {
            // The connection ends, and with it the session.
        }
    };
    asio::co_spawn(executor_, send(link, std::move(encoded)), asio::detached);
}

std::optional<AgentControlClient::Early> AgentControlClient::takeEarly(
    const std::string& sessionId) {
    const auto entry = early_.find(sessionId);
    if (entry == early_.end()) return std::nullopt;
    for (const auto& chunk : entry->second.output) earlyBytes_ -= chunk.size();
    Early early = std::move(entry->second);
    early_.erase(entry);
    return early;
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
        for (auto entry = early_.begin(); entry != early_.end();) {
            if (link && entry->second.link != link) {
                ++entry;
                continue;
            }
            for (const auto& chunk : entry->second.output) earlyBytes_ -= chunk.size();
            entry = early_.erase(entry);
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
        // A cancelled request is forgotten: its reply, when it comes, finds nobody and is dropped.
        auto forget = [this, key] {
            std::lock_guard guard(lock_);
            pending_.erase(key);
        };
        reply.emplace(co_await detail::suspend<Payload>(park, forget));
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
        // What came for the session before now goes first, under the lock that routes what comes
        // next to its queue.
        std::lock_guard guard(lock_);
        if (auto early = takeEarly(opened->sessionId)) {
            for (auto& chunk : early->output) output->push(std::move(chunk));
            ended = early->exited;
        }
        ended = ended || link->ended;
        if (!ended) terminalSinks_[opened->sessionId] = Sink{output, link.get()};
    }
    // The shell has exited already, or the connection ended between the reply and now: nothing
    // more will come for the session.
    if (ended) output->finish();
    co_return std::make_shared<TerminalSession>(opened->sessionId,
                                                AsyncStream<protocol::Bytes>(output), self);
}

asio::awaitable<void> AgentControlClient::closeTerminal(std::string sessionId) {
    auto self = shared_from_this();
    auto op = request(Payload::terminalClose({sessionId}));
    auto reply = co_await std::move(op);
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
