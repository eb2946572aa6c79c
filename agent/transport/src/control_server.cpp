#include "harrowlin/transport/control_server.h"

#include <array>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/transport/connection_context.h"
#include "tcp_listening.h"

namespace harrowlin::agent {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The most one read takes from a connection.
constexpr std::size_t kReadSize = 64 * 1024;
// Frames handed to the socket in one write at most.
constexpr std::size_t kFramesPerWrite = 16;

// One read buffer per networking thread, never per connection: a read copies its bytes into the
// connection's frame decoder before the coroutine suspends again, so idle connections hold none.
std::span<std::uint8_t> readBuffer() {
    static thread_local std::array<std::uint8_t, kReadSize> buffer;
    return buffer;
}

class Connection;

// A frame waiting to be written: its length prefix beside the payload, so that the payload is
// written from where it was encoded, not copied behind a prefix.
struct OutgoingFrame {
    std::array<std::uint8_t, 4> header{};
    protocol::Bytes payload;

    std::size_t size() const { return header.size() + payload.size(); }
};

}  // namespace

struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
    State(asio::any_io_executor executor, std::shared_ptr<Dispatcher> dispatcher,
          std::optional<Authenticator> authenticator,
          std::shared_ptr<MediaTicketStore> mediaTickets, ControlServerLimits limits)
        : executor(std::move(executor)),
          dispatcher(std::move(dispatcher)),
          authenticator(std::move(authenticator)),
          mediaTickets(std::move(mediaTickets)),
          limits(limits) {}

    struct Listener {
        std::shared_ptr<tcp::acceptor> acceptor;
        int fd = -1;  // for shutting it down from any thread
    };

    // Takes in a connection that `acceptor` accepted, unless that listener was closed meanwhile.
    void admit(const tcp::acceptor* acceptor, tcp::socket socket);
    void forget(Connection* connection, bool wasCountedUnauthenticated);
    void authenticated(bool wasCountedUnauthenticated);
    // Takes every listener out of the list and refuses new connections on them; port becomes 0.
    void closeListeners();

    const asio::any_io_executor executor;
    const std::shared_ptr<Dispatcher> dispatcher;
    const std::optional<Authenticator> authenticator;
    const std::shared_ptr<MediaTicketStore> mediaTickets;
    const ControlServerLimits limits;
    const AgentLog log{"transport"};

    mutable std::mutex mutex;  // guards the fields below
    std::vector<Listener> listeners;
    std::uint16_t port = 0;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    std::size_t unauthenticatedCount = 0;
};

namespace {

// One accepted connection: a reading coroutine, a watchdog coroutine and a write queue, all on
// the socket's strand. Other threads reach it only through send() and shutdown().
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ControlServer::State> server, tcp::socket socket,
               bool countedUnauthenticated)
        : server_(std::move(server)),
          socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          timer_(socket_.get_executor()),
          countedUnauthenticated_(countedUnauthenticated) {}

    // Gives the connection its context; before anyone else can see it.
    static void prepare(const std::shared_ptr<Connection>& self) {
        std::weak_ptr<Connection> weak = self;
        self->context_ = std::make_shared<ConnectionContext>(
            self->server_->dispatcher, self->server_->authenticator, self->server_->mediaTickets,
            [weak](protocol::Envelope envelope) {
                if (auto connection = weak.lock()) connection->send(envelope);
            });
        self->authenticated_ = self->context_->authenticated();
    }

    static void start(const std::shared_ptr<Connection>& self) {
        boost::system::error_code ignored;
        self->socket_.set_option(tcp::no_delay(true), ignored);
        self->socket_.non_blocking(true, ignored);
        asio::co_spawn(self->socket_.get_executor(), readFrames(self), asio::detached);
        asio::co_spawn(self->socket_.get_executor(), watch(self), asio::detached);
    }

    // Frames the envelope and queues it. Any thread; returns at once. An envelope that JSON
    // cannot express (a non-finite number) is dropped: there is nothing to send in its place.
    void send(const protocol::Envelope& envelope) {
        OutgoingFrame frame;
        try {
            frame.payload = protocol::encodeEnvelope(envelope);
        } catch (const protocol::EncodingError&) {
            return;
        }
        if (frame.payload.size() > protocol::FrameCodec::maxPayloadLength) return;
        const auto length = static_cast<std::uint32_t>(frame.payload.size());
        frame.header = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        asio::dispatch(socket_.get_executor(),
                       [self = shared_from_this(), frame = std::move(frame)]() mutable {
                           self->enqueue(std::move(frame));
                       });
    }

    // Ends the connection from any thread: the peer sees the close at once, and the reader ends
    // and cleans up on the strand.
    void shutdown() { tcp_listening::shutdownSocket(fd_); }

    ConnectionContext& context() { return *context_; }

private:
    static asio::awaitable<void> readFrames(std::shared_ptr<Connection> self) {
        const ControlServerLimits& limits = self->server_->limits;
        protocol::FrameDecoder decoder(limits.frameLimit);
        // Before authentication: the first (up to 4) bytes of the unfinished frame, so that its
        // announced length can be checked against the smaller limit.
        protocol::Bytes unfinishedStart;
        while (!self->closed_) {
            const auto buffer = readBuffer();
            boost::system::error_code ec;
            const std::size_t n = self->socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                auto [waitError] = co_await self->socket_.async_wait(tcp::socket::wait_read, kAsTuple);
                if (waitError) break;
                continue;
            }
            if (ec) break;  // end of stream or a failed connection: nothing goes to the peer

            const std::span<const std::uint8_t> chunk(buffer.data(), n);
            auto frames = decoder.push(chunk);
            if (decoder.oversized()) {
                self->server_->log.debug("control connection closed: frame above the limit");
                break;
            }
            // Taken now: the read buffer is shared and may be reused while frames are processed.
            if (!self->authenticated_) trackUnfinishedStart(unfinishedStart, chunk, decoder.bufferedByteCount());

            for (auto& frame : frames) {
                auto reply = co_await self->context_->process(std::move(frame));
                if (self->closed_) co_return;
                // The slot among those waiting for authentication is given up before the reply
                // goes out, so that a client that connects again on seeing it finds it free.
                if (!self->authenticated_ && self->context_->authenticated()) self->markAuthenticated();
                if (reply) self->send(*reply);
            }
            // Checked after the frames of this chunk, so that a frame sent right behind a
            // successful "auth.complete" gets the larger limit.
            if (!self->authenticated_ && unfinishedStart.size() == 4 &&
                readLength(unfinishedStart) > limits.unauthenticatedFrameLimit) {
                self->server_->log.debug("control connection closed: large frame before authentication");
                break;
            }
            // A large chunk leaves a large buffer behind; an idle connection should not keep it.
            if (n > 4096 && decoder.bufferedByteCount() == 0) {
                decoder = protocol::FrameDecoder(limits.frameLimit);
            }
        }
        self->close();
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
            if (self->writing_ && Clock::now() - self->lastProgress_ >= limits.writeStallTimeout) {
                self->server_->log.debug("control connection closed: the peer stopped reading");
                self->close();
                co_return;
            }
        }
    }

    // On the strand.
    void enqueue(OutgoingFrame frame) {
        if (closed_) return;
        queuedBytes_ += frame.size();
        queue_.push_back(std::move(frame));
        if (queuedBytes_ - queue_.front().size() > server_->limits.maxQueuedBytes) {
            server_->log.debug("control connection closed: too much output waiting for the peer");
            close();
            return;
        }
        if (!writing_) {
            writing_ = true;
            lastProgress_ = Clock::now();
            writeSome();
        }
    }

    // One write in flight at a time, of up to kFramesPerWrite queued frames.
    void writeSome() {
        std::array<asio::const_buffer, 2 * kFramesPerWrite> buffers{};
        std::size_t i = 0;
        for (auto it = queue_.begin(); it != queue_.end() && i < buffers.size(); ++it) {
            buffers[i++] = asio::buffer(it->header);
            buffers[i++] = asio::buffer(it->payload);
        }
        // Skip what the last write took of the front frame.
        const std::size_t headerTaken = std::min(frontOffset_, buffers[0].size());
        buffers[0] += headerTaken;
        buffers[1] += frontOffset_ - headerTaken;
        socket_.async_write_some(buffers, [self = shared_from_this()](
                                              boost::system::error_code ec, std::size_t written) {
            self->wrote(ec, written);
        });
    }

    void wrote(boost::system::error_code ec, std::size_t written) {
        if (closed_) return;
        if (ec) {
            close();
            return;
        }
        lastProgress_ = Clock::now();
        queuedBytes_ -= written;
        while (written > 0) {
            const std::size_t left = queue_.front().size() - frontOffset_;
            if (written < left) {
                frontOffset_ += written;
                break;
            }
            written -= left;
            queue_.pop_front();
            frontOffset_ = 0;
        }
        if (queue_.empty()) {
            writing_ = false;
        } else {
            writeSome();
        }
    }

    void markAuthenticated() {
        authenticated_ = true;
        server_->authenticated(countedUnauthenticated_);
        countedUnauthenticated_ = false;
    }

    // On the strand; ends everything the connection holds.
    void close() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        // The descriptor itself closes with the connection object, once nothing runs on it.
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        tcp_listening::shutdownSocket(fd_);
        queue_.clear();
        queuedBytes_ = 0;
        context_->closeAllSessions();
        server_->forget(this, countedUnauthenticated_);
        countedUnauthenticated_ = false;
    }

    const std::shared_ptr<ControlServer::State> server_;
    tcp::socket socket_;
    const int fd_;  // for shutdown() from other threads
    asio::steady_timer timer_;
    std::shared_ptr<ConnectionContext> context_;
    bool authenticated_ = false;
    bool countedUnauthenticated_;
    bool closed_ = false;

    std::deque<OutgoingFrame> queue_;
    std::size_t frontOffset_ = 0;  // bytes of the front frame already written
    std::size_t queuedBytes_ = 0;  // bytes in queue_ not yet written
    bool writing_ = false;
    Clock::time_point lastProgress_;
};

asio::awaitable<void> acceptConnections(std::shared_ptr<ControlServer::State> server,
                                        std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(server->executor), kAsTuple);
        if (ec) {
            if (!tcp_listening::isTransientAcceptError(ec)) co_return;  // closed by stop() or a later start()
            // Out of descriptors or memory: wait a moment instead of spinning.
            asio::steady_timer pause(server->executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        server->admit(acceptor.get(), tcp::socket(std::move(socket)));
    }
}

}  // namespace

void ControlServer::State::admit(const tcp::acceptor* acceptor, tcp::socket socket) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex);
        bool listening = false;
        for (const auto& listener : listeners) listening |= listener.acceptor.get() == acceptor;
        if (!listening) return;  // accepted just as stop() closed the listener
        bool counted = false;
        if (authenticator) {
            if (unauthenticatedCount >= limits.maxUnauthenticatedConnections) {
                log.debug("control connection refused: too many waiting for authentication");
                return;
            }
            ++unauthenticatedCount;
            counted = true;
        }
        connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), counted);
        Connection::prepare(connection);
        connections.emplace(connection.get(), connection);
    }
    Connection::start(connection);
}

void ControlServer::State::forget(Connection* connection, bool wasCountedUnauthenticated) {
    std::lock_guard lock(mutex);
    connections.erase(connection);
    if (wasCountedUnauthenticated) --unauthenticatedCount;
}

void ControlServer::State::authenticated(bool wasCountedUnauthenticated) {
    if (!wasCountedUnauthenticated) return;
    std::lock_guard lock(mutex);
    --unauthenticatedCount;
}

void ControlServer::State::closeListeners() {
    std::vector<Listener> closing;
    {
        std::lock_guard lock(mutex);
        closing.swap(listeners);
        port = 0;
    }
    for (const auto& listener : closing) tcp_listening::shutdownSocket(listener.fd);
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
    auto state = state_;
    state->closeListeners();
    const std::vector<std::string> hosts = bindHosts.empty() ? std::vector<std::string>{""} : bindHosts;
    std::uint16_t boundPort = port;
    for (const auto& host : hosts) {
        // A failure leaves the listeners opened before it accepting, until stop().
        auto acceptor = tcp_listening::open(state->executor, host, port, "control server");
        boundPort = acceptor->local_endpoint().port();
        {
            std::lock_guard lock(state->mutex);
            state->listeners.push_back({acceptor, acceptor->native_handle()});
        }
        asio::co_spawn(acceptor->get_executor(), acceptConnections(state, acceptor), asio::detached);
    }
    {
        std::lock_guard lock(state->mutex);
        state->port = boundPort;
    }
    state->log.info("control server listening on port " + std::to_string(boundPort) +
                    " hosts=" + tcp_listening::joinHosts(bindHosts));
    co_return boundPort;
}

void ControlServer::stop() { state_->closeListeners(); }

std::uint16_t ControlServer::boundPort() const {
    std::lock_guard lock(state_->mutex);
    return state_->port;
}

std::size_t ControlServer::connectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

}  // namespace harrowlin::agent
