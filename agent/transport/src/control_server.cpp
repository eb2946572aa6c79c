#include "harrowlin/transport/control_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <mutex>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "frame_write_queue.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/router/agent_errors.h"
#include "harrowlin/transport/connection_context.h"
#include "tcp_listening.h"
#include "waiting_slots.h"

namespace harrowlin::agent {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The most one read takes from a connection.
constexpr std::size_t kReadSize = 64 * 1024;

// One read buffer per networking thread, never per connection: a read copies its bytes into the
// connection's frame decoder before the coroutine suspends again, so idle connections hold none.
std::span<std::uint8_t> readBuffer() {
    static thread_local std::array<std::uint8_t, kReadSize> buffer;
    return buffer;
}

class Connection;

}  // namespace

struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
    State(asio::any_io_executor executor, std::shared_ptr<Dispatcher> dispatcher,
          std::optional<Authenticator> authenticator,
          std::shared_ptr<MediaTicketStore> mediaTickets, ControlServerLimits limits)
        : executor(std::move(executor)),
          dispatcher(std::move(dispatcher)),
          authenticator(std::move(authenticator)),
          mediaTickets(std::move(mediaTickets)),
          limits(limits),
          waiting(limits.maxUnauthenticatedConnections, limits.maxUnauthenticatedPerSource) {}

    // Takes in a connection that listener `from` accepted, unless that listener was closed
    // meanwhile.
    void admit(tcp::socket socket, TcpListeners::ListenerId from);
    // A connection ends: it leaves the table, and its waiting slot if it still had one.
    void forget(Connection* connection, std::uint64_t waitingSlot);
    // A connection authenticated: its waiting slot frees up.
    void authenticated(std::uint64_t waitingSlot);

    const asio::any_io_executor executor;
    const std::shared_ptr<Dispatcher> dispatcher;
    const std::optional<Authenticator> authenticator;
    const std::shared_ptr<MediaTicketStore> mediaTickets;
    const ControlServerLimits limits;
    const AgentLog log{"transport"};
    TcpListeners listeners{executor, "control server", log};
    // Opening a terminal (openpty, the shell's spawn) may block: it runs here, not on the
    // networking threads. Last but for the fields below, so that it drains before the rest goes.
    SerialQueue terminalQueue;

    mutable std::mutex mutex;  // guards the fields below
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    WaitingSlots<std::weak_ptr<Connection>> waiting;
};

namespace {

// One accepted connection: a reading coroutine, a watchdog coroutine and a write queue, all on
// the socket's strand. Other threads reach it only through send() and shutdown().
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ControlServer::State> server, tcp::socket socket, std::string peer)
        : server_(std::move(server)),
          socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          peer_(std::move(peer)),
          timer_(socket_.get_executor()),
          drained_(socket_.get_executor()),
          output_(socket_, [this](const boost::system::error_code& ec) { written(ec); }) {}

    // Gives the connection its context and its waiting slot; before anyone else can see it.
    static void prepare(const std::shared_ptr<Connection>& self, std::uint64_t waitingSlot) {
        std::weak_ptr<Connection> weak = self;
        self->output_.setOwner(self);
        self->waitingSlot_ = waitingSlot;
        self->context_ = std::make_shared<ConnectionContext>(
            self->server_->dispatcher, self->server_->authenticator, self->server_->mediaTickets,
            [weak](protocol::Envelope envelope) {
                if (auto connection = weak.lock()) connection->send(envelope);
            },
            self->peer_, self->server_->terminalQueue.executor());
        self->authenticated_ = self->context_->authenticated();
    }

    static void start(const std::shared_ptr<Connection>& self) {
        boost::system::error_code ignored;
        self->socket_.set_option(tcp::no_delay(true), ignored);
        self->socket_.non_blocking(true, ignored);
        asio::co_spawn(self->socket_.get_executor(), readFrames(self), asio::detached);
        asio::co_spawn(self->socket_.get_executor(), watch(self), asio::detached);
    }

    // Frames a pushed envelope (terminal output) and queues it. Any thread; returns at once. An
    // envelope that cannot be framed is logged and dropped: there is nothing to answer.
    void send(const protocol::Envelope& envelope) {
        std::optional<OutgoingFrame> frame;
        try {
            frame = encode(envelope);
        } catch (const std::exception& e) {
            server_->log.error("control connection: dropped an envelope that cannot be sent: " +
                               std::string(e.what()));
            return;
        }
        asio::dispatch(socket_.get_executor(), [self = shared_from_this(), frame = std::move(*frame)]() mutable {
            self->enqueue(std::move(frame));
        });
    }

    // Ends the connection from any thread: the peer sees the close at once, and the reader ends
    // and cleans up on the strand.
    void shutdown() { tcp_listening::shutdownSocket(fd_); }

    ConnectionContext& context() { return *context_; }

private:
    // The envelope as one frame; throws protocol::EncodingError, or std::length_error for a
    // payload beyond what a frame's length can say.
    static OutgoingFrame encode(const protocol::Envelope& envelope) {
        auto payload = protocol::encodeEnvelope(envelope);
        if (payload.size() > protocol::FrameCodec::maxPayloadLength) {
            throw std::length_error("a reply of " + std::to_string(payload.size()) +
                                    " bytes is above the frame limit of " +
                                    std::to_string(protocol::FrameCodec::maxPayloadLength) + " bytes");
        }
        return OutgoingFrame::lengthPrefixed(std::move(payload));
    }

    // On the strand. A reply that cannot be sent is answered with an "internal" error in its place,
    // so that the client's request does not wait for ever.
    void sendReply(const protocol::Envelope& reply) {
        try {
            enqueue(encode(reply));
            return;
        } catch (const std::exception& e) {
            server_->log.error("control connection: reply cannot be sent: " + std::string(e.what()));
            if (!reply.correlationID) return;
            auto error = protocol::Envelope::response(
                *reply.correlationID, protocol::Payload::error(agent_errors::internal(e.what())));
            enqueue(encode(error));
        }
    }

    static asio::awaitable<void> readFrames(std::shared_ptr<Connection> self) {
        try {
            co_await self->serve();
        } catch (const std::exception& e) {
            self->server_->log.error("control connection from " + self->peer_ +
                                     " closed after a failure: " + e.what());
        }
        self->close();
    }

    asio::awaitable<void> serve() {
        const ControlServerLimits& limits = server_->limits;
        protocol::FrameDecoder decoder(limits.frameLimit);
        // Before authentication: the first (up to 4) bytes of the unfinished frame, so that its
        // announced length can be checked against the smaller limit.
        protocol::Bytes unfinishedStart;
        while (!closed_) {
            const auto buffer = readBuffer();
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, kAsTuple);
                if (waitError) co_return;
                continue;
            }
            if (ec) co_return;  // end of stream or a failed connection: nothing goes to the peer

            const std::span<const std::uint8_t> chunk(buffer.data(), n);
            auto frames = decoder.push(chunk);
            if (decoder.oversized()) {
                server_->log.debug("control connection closed: frame above the limit");
                co_return;
            }
            // Taken now: the read buffer is shared and may be reused while frames are processed.
            if (!authenticated_) trackUnfinishedStart(unfinishedStart, chunk, decoder.bufferedByteCount());

            for (auto& frame : frames) {
                // A peer that has not authenticated and does not read its replies is not read
                // either: it cannot make the agent hold more than a little for it.
                while (!authenticated_ && !closed_ &&
                       output_.queuedBytes() > limits.unauthenticatedOutputLimit) {
                    drained_.expires_at(Clock::time_point::max());
                    co_await drained_.async_wait(kAsTuple);
                }
                if (closed_) co_return;
                auto reply = co_await context_->process(std::move(frame));
                if (closed_) co_return;
                // The slot among those waiting for authentication is given up before the reply
                // goes out, so that a client that connects again on seeing it finds it free.
                if (!authenticated_ && context_->authenticated()) markAuthenticated();
                if (reply) sendReply(*reply);
            }
            // Checked after the frames of this chunk, so that a frame sent right behind a
            // successful "auth.complete" gets the larger limit.
            if (!authenticated_ && unfinishedStart.size() == 4 &&
                readLength(unfinishedStart) > limits.unauthenticatedFrameLimit) {
                server_->log.debug("control connection closed: large frame before authentication");
                co_return;
            }
            // A large chunk leaves a large buffer behind; an idle connection should not keep it.
            if (n > 4096 && decoder.bufferedByteCount() == 0) {
                decoder = protocol::FrameDecoder(limits.frameLimit);
            }
        }
    }

    static std::uint32_t readLength(const protocol::Bytes& header) {
        return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
               std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
    }

    // Updates `start` to the first bytes (at most 4) of the frame the decoder holds unfinished
    // after pushing `chunk`: the last `held` bytes of the stream.
    static void trackUnfinishedStart(protocol::Bytes& start, std::span<const std::uint8_t> chunk,
                                     std::size_t held) {
        if (held == 0) {
            start.clear();
        } else if (held <= chunk.size()) {
            const auto first = chunk.end() - static_cast<std::ptrdiff_t>(held);
            start.assign(first, first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(held, 4)));
        } else if (start.size() < 4) {
            // The frame began in an earlier chunk with fewer than 4 bytes.
            const std::size_t more = std::min(4 - start.size(), chunk.size());
            start.insert(start.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(more));
        }
    }

    // Closes a connection that does not authenticate in time, or whose peer stops taking what is
    // written to it.
    static asio::awaitable<void> watch(std::shared_ptr<Connection> self) {
        const ControlServerLimits& limits = self->server_->limits;
        if (self->closed_) co_return;
        if (!self->authenticated_) {
            self->timer_.expires_after(limits.authenticationTimeout);
            co_await self->timer_.async_wait(kAsTuple);
            if (self->closed_) co_return;
            if (!self->authenticated_) {
                self->server_->log.debug("control connection closed: no authentication in time");
                self->close();
                co_return;
            }
        }
        const auto tick = std::max<Clock::duration>(limits.writeStallTimeout / 2,
                                                    std::chrono::milliseconds(1));
        while (!self->closed_) {
            self->timer_.expires_after(tick);
            co_await self->timer_.async_wait(kAsTuple);
            if (self->closed_) co_return;
            if (self->output_.writing() &&
                Clock::now() - self->output_.lastProgress() >= limits.writeStallTimeout) {
                self->server_->log.debug("control connection closed: the peer stopped reading");
                self->close();
                co_return;
            }
        }
    }

    // On the strand.
    void enqueue(OutgoingFrame frame) {
        if (closed_) return;
        output_.push(std::move(frame));
        if (output_.waitingBytes() > server_->limits.maxQueuedBytes) {
            server_->log.debug("control connection closed: too much output waiting for the peer");
            close();
            return;
        }
        if (!terminalsPaused_ && output_.queuedBytes() > server_->limits.terminalOutputPauseBytes) {
            terminalsPaused_ = true;
            context_->setOutputBacklogged(true);
        }
    }

    // On the strand, after each frame has gone out (or writing failed).
    void written(const boost::system::error_code& ec) {
        if (ec) {
            close();
            return;
        }
        const std::size_t queued = output_.queuedBytes();
        if (terminalsPaused_ && queued <= server_->limits.terminalOutputPauseBytes / 2) {
            terminalsPaused_ = false;
            context_->setOutputBacklogged(false);
        }
        if (queued <= server_->limits.unauthenticatedOutputLimit) drained_.cancel();
    }

    void markAuthenticated() {
        authenticated_ = true;
        server_->authenticated(std::exchange(waitingSlot_, 0));
    }

    // On the strand; ends everything the connection holds.
    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        drained_.cancel();
        // The descriptor itself closes with the connection object, once nothing runs on it.
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        tcp_listening::shutdownSocket(fd_);
        output_.close();
        context_->closeAllSessions();
        server_->forget(this, std::exchange(waitingSlot_, 0));
    }

    const std::shared_ptr<ControlServer::State> server_;
    tcp::socket socket_;
    const int fd_;  // for shutdown() from other threads
    const std::string peer_;
    asio::steady_timer timer_;
    asio::steady_timer drained_;  // the reader waits on it for the output to drain
    std::shared_ptr<ConnectionContext> context_;
    bool authenticated_ = false;
    std::uint64_t waitingSlot_ = 0;  // 0 once authenticated, or when there is no authentication
    bool closed_ = false;
    bool terminalsPaused_ = false;
    FrameWriteQueue<tcp::socket> output_;
};

}  // namespace

void ControlServer::State::admit(tcp::socket socket, TcpListeners::ListenerId from) {
    const std::string peer = tcp_listening::describePeer(socket);
    const std::string source = tcp_listening::peerAddress(socket);
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connection> evicted;
    {
        std::lock_guard lock(mutex);
        if (!listeners.accepting(from)) return;  // accepted just as stop() closed the listener
        connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), peer);
        std::uint64_t slot = 0;
        if (authenticator) {
            auto taken = waiting.take(source, connection);
            if (taken.id == 0) {
                log.debug("control connection refused: no room to wait for authentication");
                return;
            }
            slot = taken.id;
            if (taken.evicted) evicted = taken.evicted->lock();
        }
        Connection::prepare(connection, slot);
        connections.emplace(connection.get(), connection);
    }
    log.debug("control connection accepted from " + peer);
    if (evicted) {
        log.debug("control connection closed: the oldest waiting for authentication made room");
        evicted->shutdown();
    }
    Connection::start(connection);
}

void ControlServer::State::forget(Connection* connection, std::uint64_t waitingSlot) {
    std::lock_guard lock(mutex);
    connections.erase(connection);
    if (waitingSlot != 0) waiting.release(waitingSlot);
}

void ControlServer::State::authenticated(std::uint64_t waitingSlot) {
    if (waitingSlot == 0) return;
    std::lock_guard lock(mutex);
    waiting.release(waitingSlot);
}

ControlServer::ControlServer(asio::any_io_executor executor, std::shared_ptr<Dispatcher> dispatcher,
                             std::optional<Authenticator> authenticator,
                             std::shared_ptr<MediaTicketStore> mediaTickets,
                             ControlServerLimits limits)
    : state_(std::make_shared<State>(std::move(executor), std::move(dispatcher),
                                     std::move(authenticator), std::move(mediaTickets), limits)) {}

ControlServer::~ControlServer() {
    stop();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [raw, weak] : state_->connections) {
            if (auto connection = weak.lock()) connections.push_back(std::move(connection));
        }
    }
    // Dropping the server ends access: the sessions end here, the sockets as soon as their
    // strands run.
    for (auto& connection : connections) {
        connection->context().closeAllSessions();
        connection->shutdown();
    }
}

asio::awaitable<std::uint16_t> ControlServer::start(std::uint16_t port,
                                                    std::vector<std::string> bindHosts) {
    auto admit = [weak = std::weak_ptr<State>(state_)](tcp::socket socket,
                                                       TcpListeners::ListenerId from) {
        if (auto state = weak.lock()) state->admit(std::move(socket), from);
    };
    co_return state_->listeners.open(port, bindHosts, std::move(admit));
}

void ControlServer::stop() {
    state_->listeners.close();
}

std::uint16_t ControlServer::boundPort() const {
    return state_->listeners.port();
}

std::size_t ControlServer::connectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

}  // namespace harrowlin::agent
