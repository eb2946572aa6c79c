#include "harrowlin/transport/media_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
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

#include "frame_write_queue.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/protocol/utf8.h"
#include "harrowlin/session/media_ticket_store.h"
#include "rate_limited_line.h"
#include "tcp_listening.h"
#include "waiting_slots.h"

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
    const std::uint32_t length = protocol::big_endian::readUInt32(buffer.data());
    // Decided from the length alone, before the text arrives.
    if (length == 0 || length > kMaxTicketLength) return Malformed{};
    if (buffer.size() < 4 + std::size_t{length}) return NeedMore{};
    const std::span<const std::uint8_t> text(buffer.data() + 4, length);
    if (!protocol::utf8::isValid(text)) return Malformed{};
    return TicketText{std::string(text.begin(), text.end())};
}

// One encoded record, shared by every viewer it is queued for.
struct QueuedFrame {
    std::shared_ptr<const Bytes> bytes;
    bool isKeyframe = false;
};

}  // namespace

class MediaConnection;

struct MediaServer::State : std::enable_shared_from_this<MediaServer::State> {
    State(asio::any_io_executor executor, std::shared_ptr<MediaTicketStore> tickets,
          std::chrono::duration<double> ticketTimeout, MediaServerLimits limits)
        : executor(std::move(executor)),
          tickets(std::move(tickets)),
          ticketTimeout(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(ticketTimeout)),
          limits(limits),
          rejections(limits.rejectionLogInterval),
          gated(limits.maxGatedConnections, limits.maxGatedPerSource) {}

    const asio::any_io_executor executor;
    const std::shared_ptr<MediaTicketStore> tickets;
    const std::chrono::steady_clock::duration ticketTimeout;
    const MediaServerLimits limits;
    const AgentLog log{"media"};
    // A flood of connections must not become a flood of log lines.
    RateLimitedLine rejections;
    TCPListeners listeners{executor, "media server", log};

    mutable std::mutex mutex;  // guards the three fields below only
    ViewerAdmitted onViewerAdmitted;
    WaitingSlots<std::shared_ptr<MediaConnection>> gated;
    std::unordered_map<MediaConnection*, std::shared_ptr<MediaConnection>> viewers;

    // Takes in a connection that listener `from` accepted: into the ticket gate, or straight
    // among the viewers without tickets.
    void accepted(tcp::socket socket, TCPListeners::ListenerId from);

    void reject(std::string_view line) {
        if (auto text = rejections.next(line)) log.info(*text);
    }

    // Puts a connection that listener `from` accepted into the gate (or, without tickets, nowhere
    // yet); false when the listener was closed meanwhile, so that stop() missed it.
    bool track(TCPListeners::ListenerId from, const std::shared_ptr<MediaConnection>& connection);
};

// One accepted media connection: first in the ticket gate, then, once admitted, a viewer that is
// sent every broadcast record. Its socket, timer, coroutines and write queue run on its strand;
// other threads reach it by posting there, or through cancel().
class MediaConnection : public std::enable_shared_from_this<MediaConnection> {
  public:
    MediaConnection(tcp::socket socket, std::weak_ptr<MediaServer::State> server,
                    MediaServerLimits limits)
        : socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          source_(tcp_listening::peerAddress(socket_)),
          timer_(socket_.get_executor()),
          server_(std::move(server)),
          output_(socket_,
                  [this](const boost::system::error_code& ec, std::size_t) {
                      if (ec) end();
                  },
                  {.maxEntries = limits.maxQueuedFrames,
                   .maxBytes = limits.maxQueuedBytes,
                   .overflow = net::Overflow::skipToKeyframe}) {
        output_.awaitKeyframe();  // a new viewer starts at a key frame
    }

    // Before anyone else can see it.
    void prepare(const std::shared_ptr<MediaConnection>& self) { output_.setOwner(self); }

    asio::any_io_executor strand() { return socket_.get_executor(); }
    const std::string& source() const { return source_; }
    void setGateSlot(std::uint64_t slot) { gateSlot_ = slot; }

    // Ends the connection from any thread.
    void cancel() {
        tcp_listening::shutdownSocket(fd_);
        asio::dispatch(strand(), [self = shared_from_this()] { self->output_.close(); });
    }

    // The ticket gate: waits for one ticket frame, at most the server's ticket time-out.
    static asio::awaitable<void> runGate(std::shared_ptr<MediaConnection> self,
                                         std::chrono::steady_clock::duration timeout) {
        self->timer_.expires_after(timeout);
        self->timer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec || self->resolved_) return;
            self->resolved_ = true;
            if (auto server = self->server_.lock()) {
                server->reject("media connection rejected: ticket timeout");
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
            buffer.insert(buffer.end(), chunk.begin(),
                          chunk.begin() + static_cast<std::ptrdiff_t>(n));
            auto parsed = parseTicketFrame(buffer);
            if (auto* ticket = std::get_if<TicketText>(&parsed)) {
                self->resolve();
                if (!self->leaveGate(*server)) {
                    self->cancel();  // stop() closed the gate meanwhile, or a newer one took the
                                     // slot
                } else if (server->tickets->consume(ticket->text)) {
                    admit(server, self);
                } else {
                    server->reject("media connection rejected: invalid/expired ticket");
                    self->cancel();
                }
                co_return;
            }
            if (std::holds_alternative<Malformed>(parsed)) {
                self->resolve();
                self->leaveGate(*server);
                server->reject("media connection rejected: malformed ticket frame");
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
    static void admit(const std::shared_ptr<MediaServer::State>& server,
                      std::shared_ptr<MediaConnection> self) {
        MediaServer::ViewerAdmitted admitted;
        {
            std::lock_guard lock(server->mutex);
            server->viewers.emplace(self.get(), self);
            admitted = server->onViewerAdmitted;
        }
        server->log.info("media viewer admitted from " + self->source_);
        if (admitted) admitted();
        auto strand = self->strand();
        asio::co_spawn(strand, watchForEnd(std::move(self)), asio::detached);
    }

    // Queues a record for this viewer; called on the encoder's output thread.
    void enqueue(const QueuedFrame& frame) {
        asio::dispatch(strand(), [self = shared_from_this(), frame] { self->enqueueHere(frame); });
    }

  private:
    // On the strand.
    void enqueueHere(const QueuedFrame& frame) {
        assertOnStrand(strand());
        if (ended_) return;
        // A viewer that fell behind skips ahead to the next key frame: frames that depend on
        // dropped ones are useless to its decoder.
        output_.push(OutgoingFrame::shared(frame.bytes), frame.isKeyframe);
    }

    void resolve() {
        resolved_ = true;
        timer_.cancel();
    }

    // Whether the connection still held its place in the gate (stop() takes it out when it
    // closes the gate's connections, and so does a newer connection that needs the room).
    bool leaveGate(MediaServer::State& server) {
        std::lock_guard lock(server.mutex);
        return server.gated.release(gateSlot_);
    }

    // On the strand: the viewer is gone.
    void end() {
        assertOnStrand(strand());
        if (ended_) return;
        ended_ = true;
        output_.close();
        tcp_listening::shutdownSocket(fd_);
        if (auto server = server_.lock()) {
            bool wasViewer = false;
            {
                std::lock_guard lock(server->mutex);
                wasViewer = server->viewers.erase(this) > 0;
            }
            if (wasViewer) server->log.info("media viewer from " + source_ + " left");
        }
    }

    // The peer's end of stream alone (a half-close) does not end a viewer: it may still read.
    // A peer that closed altogether answers the next record with a reset, which ends it here
    // (or in the write that meets it).
    static asio::awaitable<void> watchForEnd(std::shared_ptr<MediaConnection> self) {
        std::array<std::uint8_t, 512> discard;
        while (true) {
            auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(discard), kTuple);
            if (ec == asio::error::eof) {
                co_await self->socket_.async_wait(tcp::socket::wait_error, kTuple);
                break;
            }
            if (ec) break;
        }
        self->end();
    }

    tcp::socket socket_;
    const int fd_;  // for shutdownSocket() from other threads; closed with socket_
    const std::string source_;
    asio::steady_timer timer_;
    const std::weak_ptr<MediaServer::State> server_;
    std::uint64_t gateSlot_ = 0;
    // Strand only from here on.
    bool resolved_ = false;  // the gate's outcome is decided
    bool ended_ = false;
    FrameWriteQueue<tcp::socket> output_;
};

bool MediaServer::State::track(TCPListeners::ListenerId from,
                               const std::shared_ptr<MediaConnection>& connection) {
    std::shared_ptr<MediaConnection> evicted;
    {
        std::lock_guard lock(mutex);
        if (!listeners.accepting(from)) return false;
        if (tickets) {
            auto taken = gated.take(connection->source(), connection);
            connection->setGateSlot(taken.id);
            if (taken.id == 0) evicted = connection;  // no gate at all: nobody gets in
            if (taken.evicted) evicted = std::move(*taken.evicted);
        }
    }
    log.debug("media connection accepted from " + connection->source());
    if (evicted) {
        reject("media connection rejected: too many waiting for their ticket");
        evicted->cancel();
    }
    return true;
}

void MediaServer::State::accepted(tcp::socket socket, TCPListeners::ListenerId from) {
    auto connection =
        std::make_shared<MediaConnection>(std::move(socket), weak_from_this(), limits);
    connection->prepare(connection);
    if (!track(from, connection)) return;  // accepted as the listener closed
    if (tickets) {
        asio::co_spawn(connection->strand(), MediaConnection::runGate(connection, ticketTimeout),
                       asio::detached);
    } else {
        MediaConnection::admit(shared_from_this(), connection);
    }
}

MediaServer::MediaServer(asio::any_io_executor executor, std::shared_ptr<MediaTicketStore> tickets,
                         std::chrono::duration<double> ticketTimeout, MediaServerLimits limits)
    : state_(std::make_shared<State>(std::move(executor), std::move(tickets), ticketTimeout,
                                     limits)) {}

void MediaServer::setViewerAdmitted(ViewerAdmitted onViewerAdmitted) {
    std::lock_guard lock(state_->mutex);
    state_->onViewerAdmitted = std::move(onViewerAdmitted);
}

MediaServer::~MediaServer() {
    stop();
}

asio::awaitable<std::uint16_t> MediaServer::start(std::uint16_t port,
                                                  std::vector<std::string> bindHosts) {
    auto take = tcp_listening::handTo(std::weak_ptr<State>(state_), &State::accepted);
    co_return state_->listeners.open(port, bindHosts, std::move(take));
}

void MediaServer::stop() {
    // The listeners first: a connection they accept from now on is not let in.
    state_->listeners.close();
    std::unordered_map<MediaConnection*, std::shared_ptr<MediaConnection>> viewers;
    std::vector<std::shared_ptr<MediaConnection>> gated;
    {
        std::lock_guard lock(state_->mutex);
        viewers.swap(state_->viewers);
        state_->gated.clear([&](std::shared_ptr<MediaConnection>& connection) {
            gated.push_back(std::move(connection));
        });
    }
    for (auto& [_, connection] : viewers) connection->cancel();
    for (auto& connection : gated) connection->cancel();
}

std::uint16_t MediaServer::boundPort() const {
    return state_->listeners.port();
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
