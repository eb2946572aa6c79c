#include "harrowlin/transport/media_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/transport/media_ticket_store.h"
#include "tcp_listening.h"
#include "utf8.h"

namespace harrowlin::agent {

namespace {

using tcp = asio::ip::tcp;
using protocol::Bytes;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kTicketReadSize = 4096;
constexpr std::uint32_t kMaxTicketLength = 1024;

struct TicketText {
    std::string text;
};
struct Malformed {};
struct NeedMore {};
using TicketParse = std::variant<TicketText, Malformed, NeedMore>;

// The ticket frame at the front of what a media connection sent so far.
TicketParse parseTicketFrame(const Bytes& buffer) {
    if (buffer.size() < 4) return NeedMore{};
    const std::uint32_t length = (std::uint32_t{buffer[0]} << 24) | (std::uint32_t{buffer[1]} << 16) |
                                 (std::uint32_t{buffer[2]} << 8) | std::uint32_t{buffer[3]};
    // Decided from the length alone, before the text arrives.
    if (length == 0 || length > kMaxTicketLength) return Malformed{};
    if (buffer.size() < 4 + std::size_t{length}) return NeedMore{};
    const std::span<const std::uint8_t> text(buffer.data() + 4, length);
    if (!utf8::isValid(text)) return Malformed{};
    return TicketText{std::string(text.begin(), text.end())};
}

// One encoded record, shared by every viewer it is queued for.
struct QueuedFrame {
    std::shared_ptr<const Bytes> bytes;
    bool isKeyframe = false;
};

}  // namespace

class MediaConnection;

struct MediaServer::State {
    State(asio::any_io_executor executor, std::shared_ptr<MediaTicketStore> tickets,
          std::chrono::duration<double> ticketTimeout, MediaServerLimits limits)
        : executor(std::move(executor)),
          tickets(std::move(tickets)),
          ticketTimeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(ticketTimeout)),
          limits(limits) {}

    struct Listener {
        std::shared_ptr<tcp::acceptor> acceptor;
        int fd = -1;
    };

    const asio::any_io_executor executor;
    const std::shared_ptr<MediaTicketStore> tickets;
    const std::chrono::steady_clock::duration ticketTimeout;
    const MediaServerLimits limits;
    const AgentLog log{"media"};

    mutable std::mutex mutex;  // guards the four fields below only
    std::vector<Listener> listeners;
    std::unordered_map<MediaConnection*, std::shared_ptr<MediaConnection>> gated;
    std::unordered_map<MediaConnection*, std::shared_ptr<MediaConnection>> viewers;
    std::uint16_t port = 0;

    // Takes every listener out of the list and refuses new connections on them.
    void closeListeners();

    // Puts a connection that `acceptor` accepted into the gate (or, without tickets, nowhere
    // yet); false when the listener was closed meanwhile, so that stop() missed it.
    bool track(const tcp::acceptor* acceptor, const std::shared_ptr<MediaConnection>& connection) {
        std::lock_guard lock(mutex);
        bool listening = false;
        for (const auto& listener : listeners) listening |= listener.acceptor.get() == acceptor;
        if (!listening) return false;
        if (tickets) gated.emplace(connection.get(), connection);
        return true;
    }
};

// One accepted media connection: first in the ticket gate, then, once admitted, a viewer that is
// sent every broadcast record. Its socket, timer and coroutines run on its strand; the queue is
// also fed from the encoder's output thread, under the connection's own lock.
class MediaConnection : public std::enable_shared_from_this<MediaConnection> {
public:
    MediaConnection(tcp::socket socket, std::weak_ptr<MediaServer::State> server, MediaServerLimits limits)
        : socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          timer_(socket_.get_executor()),
          server_(std::move(server)),
          limits_(limits) {}

    asio::any_io_executor strand() { return socket_.get_executor(); }

    // Ends the connection from any thread.
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            queuedBytes_ = 0;
        }
        tcp_listening::shutdownSocket(fd_);
    }

    // The ticket gate: waits for one ticket frame, at most the server's ticket time-out.
    static asio::awaitable<void> runGate(std::shared_ptr<MediaConnection> self,
                                         std::chrono::steady_clock::duration timeout) {
        self->timer_.expires_after(timeout);
        self->timer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->resolved_) return;
            self->resolved_ = true;
            if (auto server = self->server_.lock()) {
                server->log.info("media connection rejected: ticket timeout");
                self->leaveGate(*server);
            }
            self->cancel();
        });

        Bytes buffer;
        std::array<std::uint8_t, kTicketReadSize> chunk;
        while (true) {
            auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(chunk), kTuple);
            if (self->resolved_) co_return;  // the time-out decided
            auto server = self->server_.lock();
            if (!server) {
                self->resolve();
                self->cancel();
                co_return;
            }
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
            auto parsed = parseTicketFrame(buffer);
            if (auto* ticket = std::get_if<TicketText>(&parsed)) {
                self->resolve();
                if (!self->leaveGate(*server)) {
                    self->cancel();  // stop() closed the gate meanwhile
                } else if (server->tickets->consume(ticket->text)) {
                    admit(server, self);
                } else {
                    server->log.info("media connection rejected: invalid/expired ticket");
                    self->cancel();
                }
                co_return;
            }
            if (std::holds_alternative<Malformed>(parsed)) {
                self->resolve();
                self->leaveGate(*server);
                server->log.info("media connection rejected: malformed ticket frame");
                self->cancel();
                co_return;
            }
            if (ec) {  // closed or failed before a whole frame: no log line
                self->resolve();
                self->leaveGate(*server);
                self->cancel();
                co_return;
            }
        }
    }

    // Registers the connection as a viewer and watches for its end. Nothing is expected from
    // the peer after the ticket; whatever arrives is discarded.
    static void admit(const std::shared_ptr<MediaServer::State>& server, std::shared_ptr<MediaConnection> self) {
        {
            std::lock_guard lock(server->mutex);
            server->viewers.emplace(self.get(), self);
        }
        auto strand = self->strand();
        asio::co_spawn(strand, watchForEnd(std::move(self)), asio::detached);
    }

    // Queues a record for this viewer; called on the encoder's output thread.
    void enqueue(const QueuedFrame& frame) {
        bool startWriting = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            if (waitingForKeyframe_) {
                if (!frame.isKeyframe) return;
                waitingForKeyframe_ = false;
            }
            const bool full = queue_.size() >= limits_.maxQueuedFrames ||
                              queuedBytes_ + frame.bytes->size() > limits_.maxQueuedBytes;
            if (!queue_.empty() && full) {
                // The viewer fell behind. Frames that depend on dropped ones are useless to its
                // decoder, so it skips ahead to the next key frame.
                queue_.clear();
                queuedBytes_ = 0;
                if (!frame.isKeyframe) {
                    waitingForKeyframe_ = true;
                    return;
                }
            }
            queue_.push_back(frame);
            queuedBytes_ += frame.bytes->size();
            if (!writing_) writing_ = startWriting = true;
        }
        if (startWriting) asio::post(strand(), [self = shared_from_this()] { self->writeNext(); });
    }

private:
    void resolve() {
        resolved_ = true;
        timer_.cancel();
    }

    // Whether the connection was still waiting in the gate (stop() takes it out when it closes
    // the gate's connections).
    bool leaveGate(MediaServer::State& server) {
        std::lock_guard lock(server.mutex);
        return server.gated.erase(this) > 0;
    }

    void leaveViewers() {
        if (auto server = server_.lock()) {
            std::lock_guard lock(server->mutex);
            server->viewers.erase(this);
        }
    }

    // On the strand: one write in flight; the next record is taken when it completes.
    void writeNext() {
        QueuedFrame next;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.empty()) {
                writing_ = false;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= next.bytes->size();
        }
        const auto& bytes = *next.bytes;
        asio::async_write(socket_, asio::buffer(bytes),
                          [self = shared_from_this(), keep = std::move(next.bytes)](
                              const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                  self->cancel();
                                  self->leaveViewers();
                                  return;
                              }
                              self->writeNext();
                          });
    }

    static asio::awaitable<void> watchForEnd(std::shared_ptr<MediaConnection> self) {
        std::array<std::uint8_t, 512> discard;
        while (true) {
            auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(discard), kTuple);
            if (ec) break;
        }
        self->cancel();
        self->leaveViewers();
    }

    tcp::socket socket_;
    const int fd_;  // for shutdownSocket() from other threads; closed with socket_
    asio::steady_timer timer_;
    const std::weak_ptr<MediaServer::State> server_;
    const MediaServerLimits limits_;
    bool resolved_ = false;  // strand only: the gate's outcome is decided

    std::mutex mutex_;  // guards the fields below only
    std::deque<QueuedFrame> queue_;  // waiting behind the write in flight
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool waitingForKeyframe_ = false;
    bool closed_ = false;
};

void MediaServer::State::closeListeners() {
    std::vector<Listener> closing;
    {
        std::lock_guard lock(mutex);
        closing.swap(listeners);
    }
    for (const auto& listener : closing) tcp_listening::shutdownSocket(listener.fd);
}

namespace {

asio::awaitable<void> acceptLoop(std::weak_ptr<MediaServer::State> weak, std::shared_ptr<tcp::acceptor> acceptor,
                                 asio::any_io_executor executor) {
    while (true) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(executor), kTuple);
        if (ec) {
            if (!tcp_listening::isTransientAcceptError(ec)) co_return;  // closed by stop() or a later start()
            // Out of descriptors or memory: wait a moment instead of spinning.
            asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(kTuple);
            continue;
        }
        auto server = weak.lock();
        if (!server) co_return;
        auto connection = std::make_shared<MediaConnection>(std::move(socket), weak, server->limits);
        if (!server->track(acceptor.get(), connection)) co_return;  // accepted as the listener closed
        if (server->tickets) {
            asio::co_spawn(connection->strand(), MediaConnection::runGate(connection, server->ticketTimeout),
                           asio::detached);
        } else {
            MediaConnection::admit(server, connection);
        }
    }
}

}  // namespace

MediaServer::MediaServer(asio::any_io_executor executor, std::shared_ptr<MediaTicketStore> tickets,
                         std::chrono::duration<double> ticketTimeout, MediaServerLimits limits)
    : state_(std::make_shared<State>(std::move(executor), std::move(tickets), ticketTimeout, limits)) {}

MediaServer::~MediaServer() { stop(); }

asio::awaitable<std::uint16_t> MediaServer::start(std::uint16_t port, std::vector<std::string> bindHosts) {
    auto state = state_;
    state->closeListeners();
    std::vector<std::string> entries = bindHosts.empty() ? std::vector<std::string>{""} : bindHosts;
    std::uint16_t bound = port;
    for (const auto& host : entries) {
        auto acceptor = tcp_listening::open(state->executor, host, port, "media server");
        bound = acceptor->local_endpoint().port();
        {
            std::lock_guard lock(state->mutex);
            state->listeners.push_back({acceptor, acceptor->native_handle()});
        }
        asio::co_spawn(acceptor->get_executor(), acceptLoop(state, acceptor, state->executor), asio::detached);
    }
    {
        std::lock_guard lock(state->mutex);
        state->port = bound;
    }
    state->log.info("media server listening on port " + std::to_string(bound) + " hosts=" + tcp_listening::joinHosts(bindHosts));
    co_return bound;
}

void MediaServer::stop() {
    std::unordered_map<MediaConnection*, std::shared_ptr<MediaConnection>> viewers, gated;
    {
        std::lock_guard lock(state_->mutex);
        viewers.swap(state_->viewers);
        gated.swap(state_->gated);
        state_->port = 0;
    }
    state_->closeListeners();
    for (auto& [_, connection] : viewers) connection->cancel();
    for (auto& [_, connection] : gated) connection->cancel();
}

std::uint16_t MediaServer::boundPort() const {
    std::lock_guard lock(state_->mutex);
    return state_->port;
}

std::size_t MediaServer::connectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->viewers.size();
}

void MediaServer::broadcast(const protocol::MediaFrame& frame) {
    std::vector<std::shared_ptr<MediaConnection>> snapshot;
    {
        std::lock_guard lock(state_->mutex);
        snapshot.reserve(state_->viewers.size());
        for (const auto& [_, connection] : state_->viewers) snapshot.push_back(connection);
    }
    if (snapshot.empty()) return;
    QueuedFrame queued;
    queued.isKeyframe = frame.meta.isKeyframe;
    try {
        queued.bytes = std::make_shared<const Bytes>(protocol::MediaFrameCodec::encode(frame));
    } catch (const std::exception&) {
        return;  // a frame beyond what a record can carry, or no memory: this frame is lost
    }
    for (const auto& connection : snapshot) connection->enqueue(queued);
}

}  // namespace harrowlin::agent
