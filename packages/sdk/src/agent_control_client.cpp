// g++ 12 takes the sized delete of Asio's coroutine frames, inlined into some coroutines, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "harrowlin/sdk/agent_control_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harrowlin/net/thread_check.h"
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
    : executor_(std::move(executor)), strand_(asio::make_strand(executor_)) {}

AgentControlClient::~AgentControlClient() {
    // Nothing runs on the strand for the client any more (every handler there holds it, and
    // requests and sessions do); what is left is the channel and the streams of sessions already
    // dropped.
    if (auto adoption = std::move(adoption_)) adoption->channel->close();
    failAllPending(nullptr, std::make_exception_ptr(SDKError::disconnected()));
}

asio::awaitable<void> AgentControlClient::connect(std::string host, std::uint16_t port) {
    // On the client's strand, so that a request's message goes to the socket without a hop.
    auto channel =
        TCPMessageChannel::create(strand_, std::move(host), port, std::chrono::seconds(10));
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
    auto op =
        asio::co_spawn(strand_, adopt(std::move(self), std::move(channel)), asio::use_awaitable);
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::adopt(Self self,
                                                std::shared_ptr<MessageChannel> channel) {
    assertOnStrand(self->strand_);
    auto adoption = std::make_shared<Adoption>();
    adoption->channel = std::move(channel);
    // Nothing more comes on the earlier channel: what waits on it fails now, without a report
    // (its loop may be held up behind unread terminal output, and ends later).
    if (auto earlier = std::exchange(self->adoption_, adoption)) {
        earlier->ended = true;
        earlier->channel->close();
        self->failAllPending(earlier.get(), std::make_exception_ptr(SDKError::disconnected()));
    }
    asio::co_spawn(self->strand_, receiveLoop(self, adoption), asio::detached);
    co_return;
}

void AgentControlClient::disconnect() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (auto adoption = std::move(self->adoption_)) {
            adoption->ended = true;
            adoption->channel->close();
        }
        self->failAllPending(nullptr, std::make_exception_ptr(SDKError::disconnected()));
    });
}

void AgentControlClient::setOnDisconnect(std::function<void()> onDisconnect) {
    asio::dispatch(strand_,
                   [self = shared_from_this(), onDisconnect = std::move(onDisconnect)]() mutable {
                       self->onDisconnect_ = std::move(onDisconnect);
                   });
}

asio::awaitable<void> AgentControlClient::receiveLoop(std::weak_ptr<AgentControlClient> weak,
                                                      std::shared_ptr<Adoption> adoption) {
    for (;;) {
        protocol::Bytes message;
        try {
            message = co_await adoption->channel->receive();
        } catch (...) {
            break;  // whatever the error: the connection is over
        }
        auto self = weak.lock();
        if (!self) co_return;
        self->ingest(message, adoption);
    }
    auto self = weak.lock();
    if (!self) co_return;
    adoption->ended = true;
    // A channel that disconnect() took or a new connect replaced ended on purpose.
    auto report = self->adoption_ == adoption ? self->onDisconnect_ : nullptr;
    self->failAllPending(adoption.get(), std::make_exception_ptr(SDKError::disconnected()));
    if (report) report();
}

void AgentControlClient::ingest(const protocol::Bytes& message,
                                const std::shared_ptr<Adoption>& adoption) {
    assertOnStrand(strand_);
    std::optional<protocol::Envelope> envelope;
    try {
        envelope.emplace(protocol::decodeEnvelope(message));
    } catch (const std::exception&) {
        return;  // not an envelope this client can read: dropped
    }
    if (envelope->correlationID) {
        // A terminal whose opening was cancelled: nobody will read or close it.
        std::optional<std::string> opened;
        if (const auto* reply = envelope->payload.getIf<protocol::TerminalOpened>())
            opened = reply->sessionId;
        const auto entry = pending_.find(envelope->correlationID->rawValue);
        if (entry == pending_.end()) {
            // Nobody asks (any more).
            if (opened) closeAbandonedSession(adoption, *opened);
            return;
        }
        auto requester = std::move(entry->second.requester);
        pending_.erase(entry);
        if (!requester.resume(std::move(envelope->payload)) && opened)
            closeAbandonedSession(adoption, *opened);
        return;
    }
    const auto* output = envelope->payload.getIf<protocol::TerminalOutput>();
    const auto* exit = envelope->payload.getIf<protocol::TerminalExit>();
    if (!output && !exit) return;
    const std::string& sessionId = output ? output->sessionId : exit->sessionId;
    const auto entry = terminalSinks_.find(sessionId);
    if (entry == terminalSinks_.end()) {
        keepEarly(adoption.get(), sessionId, output ? &output->data : nullptr);
        return;
    }
    auto sink = entry->second.output;
    const bool overflow = output && sink->weight() + output->data.size() > kTerminalOutputBytes;
    if (exit || overflow) terminalSinks_.erase(entry);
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
        closeAbandonedSession(adoption, sessionId);
        return;
    }
    // The envelope is this loop's own: its bytes move on.
    sink->push(std::move(const_cast<protocol::TerminalOutput*>(output)->data));
}

void AgentControlClient::keepEarly(const Adoption* adoption, const std::string& sessionId,
                                   const protocol::Bytes* data) {
    assertOnStrand(strand_);
    auto entry = early_.find(sessionId);
    if (entry == early_.end()) {
        if (early_.size() >= kEarlyOutputSessions) return;
        entry = early_.emplace(sessionId, Early{adoption, {}, false}).first;
    }
    if (!data) {
        entry->second.exited = true;
        return;
    }
    if (entry->second.exited || earlyBytes_ + data->size() > kEarlyOutputBytes) return;
    earlyBytes_ += data->size();
    entry->second.output.push_back(*data);
}

void AgentControlClient::closeAbandonedSession(const std::shared_ptr<Adoption>& adoption,
                                               const std::string& sessionId) {
    assertOnStrand(strand_);
    takeEarly(sessionId);
    auto encoded =
        protocol::encodeEnvelope(protocol::Envelope::request(Payload::terminalClose({sessionId})));
    // Its "ack" is correlated to nothing pending and dropped.
    auto send = [](std::shared_ptr<Adoption> adoption,
                   protocol::Bytes encoded) -> asio::awaitable<void> {
        try {
            co_await adoption->channel->send(std::move(encoded));
        } catch (...) {
            // The connection ends, and with it the session.
        }
    };
    asio::co_spawn(strand_, send(adoption, std::move(encoded)), asio::detached);
}

std::optional<AgentControlClient::Early> AgentControlClient::takeEarly(
    const std::string& sessionId) {
    assertOnStrand(strand_);
    const auto entry = early_.find(sessionId);
    if (entry == early_.end()) return std::nullopt;
    for (const auto& chunk : entry->second.output) earlyBytes_ -= chunk.size();
    Early early = std::move(entry->second);
    early_.erase(entry);
    return early;
}

void AgentControlClient::failAllPending(const Adoption* adoption, const std::exception_ptr& error) {
    // Resumed once the maps are settled: a requester may continue here at once.
    std::vector<net::Waiter<Payload>> requesters;
    std::vector<std::shared_ptr<AsyncQueue<protocol::Bytes>>> sinks;
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        if (adoption && entry->second.adoption != adoption) {
            ++entry;
            continue;
        }
        requesters.push_back(std::move(entry->second.requester));
        entry = pending_.erase(entry);
    }
    for (auto entry = terminalSinks_.begin(); entry != terminalSinks_.end();) {
        if (adoption && entry->second.adoption != adoption) {
            ++entry;
            continue;
        }
        sinks.push_back(std::move(entry->second.output));
        entry = terminalSinks_.erase(entry);
    }
    for (auto entry = early_.begin(); entry != early_.end();) {
        if (adoption && entry->second.adoption != adoption) {
            ++entry;
            continue;
        }
        for (const auto& chunk : entry->second.output) earlyBytes_ -= chunk.size();
        entry = early_.erase(entry);
    }
    for (auto& requester : requesters) requester.fail(error);
    for (auto& sink : sinks) sink->finish();
}

std::shared_ptr<AgentControlClient::Adoption> AgentControlClient::currentAdoption() {
    assertOnStrand(strand_);
    if (!adoption_) throw SDKError::notConnected();
    return adoption_;
}

asio::awaitable<Payload> AgentControlClient::request(Payload payload) {
    auto op = exchange(shared_from_this(), nullptr, std::move(payload));
    co_return co_await std::move(op);
}

asio::awaitable<Payload> AgentControlClient::exchange(Self self, std::shared_ptr<Adoption> adoption,
                                                      Payload payload) {
    // Encoded where the caller runs: the strand takes only what needs the client's state.
    const auto id = protocol::MessageID::generate();
    auto encoded = protocol::encodeEnvelope(protocol::Envelope::request(std::move(payload), id));
    auto park = [&](net::Waiter<Payload> requester) {
        asio::dispatch(self->strand_, [self, adoption = std::move(adoption), key = id.rawValue,
                                       encoded = std::move(encoded),
                                       requester = std::move(requester)]() mutable {
            if (!adoption && !self->adoption_) {
                requester.failLater(std::make_exception_ptr(SDKError::notConnected()));
                return;
            }
            self->startRequest(adoption ? std::move(adoption) : self->adoption_, std::move(key),
                               std::move(encoded), std::move(requester));
        });
    };
    // A cancelled request is forgotten: its reply, when it comes, finds nobody and is dropped.
    auto forget = [self, key = id.rawValue] {
        asio::dispatch(self->strand_, [self, key] { self->pending_.erase(key); });
    };
    auto reply = co_await net::suspend<Payload>(park, forget);
    if (const auto* error = reply.getIf<protocol::ProtocolError>()) throw SDKError::agent(*error);
    co_return reply;
}

void AgentControlClient::startRequest(std::shared_ptr<Adoption> adoption, std::string key,
                                      protocol::Bytes encoded, net::Waiter<Payload> requester) {
    assertOnStrand(strand_);
    // Registered before the send, so that no reply can come before its entry. On a connection
    // whose loop has already ended no reply can come at all: the send's failure, or
    // disconnected, ends the request.
    net::Waiter<Payload> unregistered;
    if (adoption->ended) {
        unregistered = std::move(requester);
    } else {
        pending_.emplace(key, Pending{adoption.get(), std::move(requester)});
    }
    asio::co_spawn(strand_,
                   sendRequest(shared_from_this(), std::move(adoption), std::move(key),
                               std::move(encoded), std::move(unregistered)),
                   asio::detached);
}

asio::awaitable<void> AgentControlClient::sendRequest(Self self, std::shared_ptr<Adoption> adoption,
                                                      std::string key, protocol::Bytes encoded,
                                                      net::Waiter<Payload> unregistered) {
    std::exception_ptr failure;
    try {
        co_await adoption->channel->send(std::move(encoded));
    } catch (...) {
        failure = std::current_exception();
    }
    // Later: the send may have run, and failed, within the requester's own suspension.
    if (unregistered) {
        unregistered.failLater(failure ? failure
                                       : std::make_exception_ptr(SDKError::disconnected()));
        co_return;
    }
    if (!failure) co_return;
    const auto entry = self->pending_.find(key);
    if (entry == self->pending_.end()) co_return;  // cancelled, or its connection ended
    auto requester = std::move(entry->second.requester);
    self->pending_.erase(entry);
    requester.failLater(failure);
}

asio::awaitable<void> AgentControlClient::sendOneWay(Payload payload) {
    auto encoded = protocol::encodeEnvelope(protocol::Envelope::request(std::move(payload)));
    auto op = asio::co_spawn(strand_, sendOneWayOnStrand(shared_from_this(), std::move(encoded)),
                             asio::use_awaitable);
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::sendOneWayOnStrand(Self self, protocol::Bytes encoded) {
    assertOnStrand(self->strand_);
    auto adoption = self->currentAdoption();
    co_await adoption->channel->send(std::move(encoded));
}

// --- Terminal sessions

asio::awaitable<std::shared_ptr<TerminalSession>> AgentControlClient::openTerminal(
    std::optional<std::string> shell, std::uint16_t cols, std::uint16_t rows) {
    auto op = asio::co_spawn(strand_,
                             openTerminalOnStrand(shared_from_this(), std::move(shell), cols, rows),
                             asio::use_awaitable);
    co_return co_await std::move(op);
}

asio::awaitable<std::shared_ptr<TerminalSession>> AgentControlClient::openTerminalOnStrand(
    Self self, std::optional<std::string> shell, std::uint16_t cols, std::uint16_t rows) {
    assertOnStrand(self->strand_);
    auto adoption = self->currentAdoption();
    auto op = exchange(self, adoption, Payload::terminalOpen({std::move(shell), cols, rows}));
    auto reply = co_await std::move(op);
    const auto* opened = reply.getIf<protocol::TerminalOpened>();
    if (!opened) throw SDKError::unexpectedResponse(reply.messageType());

    // What came for the session before now goes first; what comes next is routed to its queue.
    auto output = makeOutputQueue();
    bool ended = false;
    if (auto early = self->takeEarly(opened->sessionId)) {
        for (auto& chunk : early->output) output->push(std::move(chunk));
        ended = early->exited;
    }
    // The shell has exited already, or the connection ended between the reply and now: nothing
    // more will come for the session.
    if (ended || adoption->ended) {
        output->finish();
    } else {
        self->terminalSinks_[opened->sessionId] = Sink{output, adoption.get()};
    }
    co_return std::make_shared<TerminalSession>(opened->sessionId,
                                                AsyncStream<protocol::Bytes>(output), self);
}

asio::awaitable<void> AgentControlClient::closeTerminal(std::string sessionId) {
    auto op =
        asio::co_spawn(strand_, closeTerminalOnStrand(shared_from_this(), std::move(sessionId)),
                       asio::use_awaitable);
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::closeTerminalOnStrand(Self self, std::string sessionId) {
    assertOnStrand(self->strand_);
    auto adoption = self->currentAdoption();
    auto op = exchange(self, adoption, Payload::terminalClose({sessionId}));
    auto reply = co_await std::move(op);
    assertOnStrand(self->strand_);
    if (const auto entry = self->terminalSinks_.find(sessionId);
        entry != self->terminalSinks_.end()) {
        auto sink = std::move(entry->second.output);
        self->terminalSinks_.erase(entry);
        sink->finish();
    }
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
