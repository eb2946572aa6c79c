#include "harrowlin/transport/control_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <span>
#include <unordered_map>

#include "control_frame_reader.h"
#include "control_output.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/session/connection_context.h"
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

struct detail::ControlServerState : std::enable_shared_from_this<detail::ControlServerState> {
    ControlServerState(asio::any_io_executor executor, std::shared_ptr<Dispatcher> dispatcher,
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
    void admit(tcp::socket socket, TCPListeners::ListenerId from);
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
    TCPListeners listeners{executor, "control server", log};
    // Opening a terminal (openpty, the shell's spawn) may block: it runs here, not on the
    // networking threads. Last but for the fields below, so that it drains before the rest goes.
    SerialQueue terminalQueue;

    mutable std::mutex mutex;  // guards the fields below
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
    WaitingSlots<std::weak_ptr<Connection>> waiting;
};

namespace {

// One accepted connection: the reader, the watchdog and the output, all on the socket's strand.
// The reader takes frames in order (ControlFrameReader), has the context process each and queues
// the reply (ControlOutput); the watchdog closes a connection that does not authenticate in time or
// whose peer stops reading. Other threads reach it only through send() and shutdown(). close()
// ends everything it holds: the socket, the output, the context's terminals and held input, and
// its entries in the server's tables.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(std::shared_ptr<detail::ControlServerState> server, tcp::socket socket,
               std::string peer)
        : server_(std::move(server)),
          socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          peer_(std::move(peer)),
          timer_(socket_.get_executor()),
          output_(socket_, server_->limits, server_->log,
                  {[this] { close(); }, [this] { context_->terminalBacklogDrained(); }}) {}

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
            self->peer_, self->server_->terminalQueue.executor(), self->output_.backlog());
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
    //
    // The frame counts in the output's backlog from here, not once the strand queues it: a strand
    // that runs late must not let the terminals hand over more than the backlog allows.
    void send(const protocol::Envelope& envelope) {
        std::optional<OutgoingFrame> frame;
        try {
            frame = ControlOutput::frame(envelope);
        } catch (const std::exception& e) {
            server_->log.error("control connection: dropped an envelope that cannot be sent: " +
                               std::string(e.what()));
            return;
        }
        output_.handOver(*frame);
        asio::dispatch(socket_.get_executor(),
                       [self = shared_from_this(), frame = std::move(*frame)]() mutable {
                           self->output_.pushHandedOver(std::move(frame));
                       });
    }

    // Ends the connection from any thread: the peer sees the close at once, and the reader ends
    // and cleans up on the strand.
    void shutdown() { tcp_listening::shutdownSocket(fd_); }

    ConnectionContext& context() { return *context_; }

  private:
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
        ControlFrameReader reader(limits.unauthenticatedFrameLimit, limits.frameLimit);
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

            auto frames =
                reader.push(std::span<const std::uint8_t>(buffer.data(), n), authenticated_);
            if (reader.oversized()) {
                server_->log.debug("control connection closed: frame above the limit");
                co_return;
            }
            for (auto& frame : frames) {
                // A peer that has not authenticated and does not read its replies is not read
                // either: it cannot make the agent hold more than a little for it.
                if (!authenticated_) co_await output_.drained(limits.unauthenticatedOutputLimit);
                if (closed_) co_return;
                auto reply = co_await context_->process(std::move(frame));
                if (closed_) co_return;
                // The slot among those waiting for authentication is given up before the reply
                // goes out, so that a client that connects again on seeing it finds it free.
                if (!authenticated_ && context_->authenticated()) markAuthenticated();
                if (reply) output_.sendReply(*reply);
            }
            if (!authenticated_ && reader.unfinishedAboveUnauthenticatedLimit()) {
                server_->log.debug("control connection closed: large frame before authentication");
                co_return;
            }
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
        const auto tick =
            std::max<Clock::duration>(limits.writeStallTimeout / 2, std::chrono::milliseconds(1));
        while (!self->closed_) {
            self->timer_.expires_after(tick);
            co_await self->timer_.async_wait(kAsTuple);
            if (self->closed_) co_return;
            if (self->output_.stalled(limits.writeStallTimeout)) {
                self->server_->log.debug("control connection closed: the peer stopped reading");
                self->close();
                co_return;
            }
        }
    }

    void markAuthenticated() {
        authenticated_ = true;
        server_->authenticated(std::exchange(waitingSlot_, 0));
    }

    // On the strand; ends everything the connection holds.
    void close() {
        assertOnStrand(socket_.get_executor());
        if (closed_) return;
        closed_ = true;
        // Who was connected, and until when: the failed attempts are logged where they fail.
        if (authenticated_) server_->log.info("control connection from " + peer_ + " ended");
        timer_.cancel();
        // The descriptor itself closes with the connection object, once nothing runs on it.
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        tcp_listening::shutdownSocket(fd_);
        output_.close();
        context_->closeAllSessions();
        server_->forget(this, std::exchange(waitingSlot_, 0));
    }

    const std::shared_ptr<detail::ControlServerState> server_;
    tcp::socket socket_;
    const int fd_;  // for shutdown() from other threads
    const std::string peer_;
    asio::steady_timer timer_;  // the watchdog's
    std::shared_ptr<ConnectionContext> context_;
    bool authenticated_ = false;
    std::uint64_t waitingSlot_ = 0;  // 0 once authenticated, or when there is no authentication
    bool closed_ = false;
    ControlOutput output_;
};

}  // namespace

void detail::ControlServerState::admit(tcp::socket socket, TCPListeners::ListenerId from) {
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

void detail::ControlServerState::forget(Connection* connection, std::uint64_t waitingSlot) {
    std::lock_guard lock(mutex);
    connections.erase(connection);
    if (waitingSlot != 0) waiting.release(waitingSlot);
}

void detail::ControlServerState::authenticated(std::uint64_t waitingSlot) {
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
    auto take = tcp_listening::handTo(std::weak_ptr<State>(state_), &State::admit);
    co_return state_->listeners.open(port, bindHosts, std::move(take));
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
