#include "harrowlin/relay/relay_server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/relay_token.h"
#include "relay_log.h"
#include "relay_target.h"

namespace harrowlin::relay {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Message = std::shared_ptr<const std::string>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxRequestHeaderBytes = 8 * 1024;
// Control messages pass through in pieces of at most this size, each forwarded as it arrives:
// a link holds no more than one piece of what it reads, whatever the message's size.
constexpr std::size_t kPieceBytes = 64 * 1024;
// A message under way that brings less than this in an idle time-out is too slow to wait for:
// trickling bytes do not keep a link alive.
constexpr std::size_t kMinProgressBytes = 16 * 1024;
// The WebSocket close reasons that tell a link's owner it was replaced.
constexpr std::string_view kAgentTookTheRoom = "another agent took the room";
constexpr std::string_view kClientTookTheRoom = "another client took the room";
// A viewer has nothing to say; what it sends is dropped, so it gets no room to make the relay
// hold large messages.
constexpr std::size_t kViewerMessageBytes = 4 * 1024;
// How often stalled writes are looked for.
constexpr auto kSweepInterval = std::chrono::seconds(1);

enum class Role { agentControl, agentMedia, clientControl, clientMedia };

bool isAgent(Role role) {
    return role == Role::agentControl || role == Role::agentMedia;
}
bool isMedia(Role role) {
    return role == Role::agentMedia || role == Role::clientMedia;
}

std::string describe(Role role, const std::string& room) {
    return std::string(isAgent(role) ? "agent " : "client ") + room.substr(0, 8) + "… (" +
           (isMedia(role) ? "media" : "control") + ")";
}

// A line that links cause, as many as they like: rate-limited, never blocking.
void logLine(const std::string& text) {
    relayLog().peerLine(text);
}

// Whether a media record (meta length, meta JSON, payload length, payload) says it is a key
// frame. Only the meta's "isKeyframe" is read; anything unreadable counts as not one.
bool isKeyframeRecord(const std::string& record) {
    if (record.size() < 4) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
    const std::size_t metaLength = protocol::big_endian::readUInt32(bytes);
    if (metaLength > record.size() - 4) return false;
    boost::system::error_code ec;
    const auto meta = boost::json::parse(std::string_view(record).substr(4, metaLength), ec);
    if (ec || !meta.is_object()) return false;
    const auto* flag = meta.get_object().if_contains("isKeyframe");
    return flag && flag->is_bool() && flag->get_bool();
}

// The WebSocket time-outs of every link; without `idle` a link that is not read is not pinged
// or timed out for it either.
websocket::stream_base::timeout linkTimeouts(const RelayLimits& limits, bool idle) {
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = limits.handshakeTimeout;
    timeout.idle_timeout = idle ? limits.idleTimeout : websocket::stream_base::none();
    timeout.keep_alive_pings = idle;
    return timeout;
}

struct Admission {
    Role role;
    std::string room;
};
struct Refusal {
    http::status status;
    std::string reason;
};

class Link;

}  // namespace

// Everything runs on the io_context's one thread.
struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
    struct Room {
        std::shared_ptr<Link> agentControl;
        std::shared_ptr<Link> client;
        // The client and the agent's control link are joined: they pass messages, and the end of
        // one ends the other.
        bool paired = false;
        std::shared_ptr<Link> agentMedia;
        std::vector<std::shared_ptr<Link>> viewers;

        bool empty() const { return !agentControl && !client && !agentMedia && viewers.empty(); }
    };

    State(asio::io_context& io, RelayConfig config)
        : io(io), config(std::move(config)), sweeper(io) {}

    std::variant<Admission, Refusal> classify(const http::request<http::empty_body>& request) const;
    void join(const std::shared_ptr<Link>& link);
    void leave(Link& link);
    Link* peerOf(const Link& link);
    void broadcast(const std::string& room, const Message& record);
    asio::awaitable<void> sweep();

    asio::io_context& io;
    const RelayConfig config;
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer sweeper;
    std::unordered_map<std::string, Room> rooms;
    bool stopped = false;
};

namespace {

// One upgraded WebSocket link, plain or TLS: a reader coroutine and a write queue with one write
// in flight.
class Link : public std::enable_shared_from_this<Link> {
  public:
    template <class Socket>
    Link(RelayServer::State& server, Socket socket, Admission admission)
        : server_(server),
          socket_(std::move(socket)),
          wake_(server.io),
          role_(admission.role),
          room_(std::move(admission.room)) {}

    // Runs f on the WebSocket stream, whichever kind it is.
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(std::forward<F>(f), socket_);
    }

    Role role() const { return role_; }
    const std::string& room() const { return room_; }
    bool closing() const { return closing_; }

    static asio::awaitable<void> run(std::shared_ptr<Link> self) {
        // Named before awaiting: g++ 12 mishandles class prvalues inside co_await.
        if (isMedia(self->role_)) {
            auto reading = self->readRecords();
            co_await std::move(reading);
        } else {
            auto reading = self->readPieces();
            co_await std::move(reading);
        }
    }

    // Queues a piece of a control message; `last` ends the message.
    void push(Message piece, bool last) {
        if (closing_) return;
        queuedBytes_ += piece->size();
        queue_.push_back({std::move(piece), last});
        if (!writing_) writeNext();
    }

    // Queues a media record; a viewer that fell behind skips to the next key frame.
    void pushMedia(const Message& record, bool isKeyframe) {
        if (closing_) return;
        if (waitingForKeyframe_) {
            if (!isKeyframe) return;
            waitingForKeyframe_ = false;
        }
        const auto& limits = server_.config.limits;
        const bool full = queue_.size() >= limits.mediaQueueFrames ||
                          queuedBytes_ + record->size() > limits.mediaQueueBytes;
        if (!queue_.empty() && full) {
            queue_.clear();
            queuedBytes_ = 0;
            if (!isKeyframe) {
                waitingForKeyframe_ = true;
                return;
            }
        }
        push(record, true);
    }

    // A new stream starts at its key frame.
    void awaitKeyframe() { waitingForKeyframe_ = true; }

    bool backlogged() const { return queuedBytes_ > server_.config.limits.controlQueueBytes; }

    // Resumes the reader if it waits for its peer.
    void wake() { wake_.cancel(); }

    // Closes the link with a closing handshake (bounded by the handshake time-out). reason: why,
    // for the log; wire: the close reason's text for the peer.
    void close(websocket::close_code code, std::string reason = "closed by the relay",
               std::string_view wire = {}) {
        if (closing_) return;
        closing_ = true;
        leaveReason_ = std::move(reason);
        queue_.clear();
        queuedBytes_ = 0;
        server_.leave(*this);
        wake();
        visit([&](auto& ws) {
            ws.async_close(websocket::close_reason(code, wire),
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               if (ec) self->dropSocket();
                           });
        });
    }

    // Ends the link without a handshake: it failed, or its peer stopped reading.
    void abort(std::string reason) {
        if (!closing_) {
            closing_ = true;
            leaveReason_ = std::move(reason);
            queue_.clear();
            queuedBytes_ = 0;
            server_.leave(*this);
            wake();
        }
        dropSocket();
    }

    // Why the link left, for the log.
    const std::string& leaveReason() const { return leaveReason_; }

    // Whether the peer took nothing of the pending write for the stall time-out. A large
    // message on a slow link is written for long without being stalled: any change in what the
    // system still holds to send counts as progress.
    bool writeStalled(Clock::time_point now) {
        if (!writing_) return false;
        const std::size_t unsent = unsentBytes();
        if (unsent != lastUnsent_) {
            lastUnsent_ = unsent;
            lastProgress_ = now;
        }
        return now - lastProgress_ > server_.config.limits.writeStallTimeout;
    }

    // Whether a message under way brought less than kMinProgressBytes in the last idle time-out
    // while it was read (a pause for the peer does not count). Called by the sweep.
    bool tooSlow(Clock::time_point now) {
        if (!unfinished_ || waiting_) {
            progressSince_ = now;
            progressBytes_ = 0;
            return false;
        }
        if (now - progressSince_ < server_.config.limits.idleTimeout) return false;
        const bool slow = progressBytes_ < kMinProgressBytes;
        progressSince_ = now;
        progressBytes_ = 0;
        return slow;
    }

    bool waitedTooLongForAgent(Clock::time_point now) const {
        return waitingForAgentSince_ &&
               now - *waitingForAgentSince_ > server_.config.limits.idleTimeout;
    }

  private:
    // Ends the reader with the reason the read failed.
    void ended(const boost::system::error_code& ec) {
        if (ec == websocket::error::closed) {
            const auto code = visit([](auto& ws) { return ws.reason().code; });
            abort("closed " + std::to_string(code));
        } else {
            abort(ec == beast::error::timeout ? "timed out" : ec.message());
        }
    }

    // A control link: every piece goes to the peer as it arrives, so that a large message never
    // sits whole in the relay. Text is not part of the protocol and is dropped.
    asio::awaitable<void> readPieces() {
        beast::flat_buffer buffer;
        for (;;) {
            auto readOp =
                visit([&](auto& ws) { return ws.async_read_some(buffer, kPieceBytes, kTuple); });
            auto [ec, n] = co_await std::move(readOp);
            if (ec) {
                ended(ec);
                co_return;
            }
            const bool last = visit([](auto& ws) { return ws.is_message_done(); });
            const bool text = visit([](auto& ws) { return ws.got_text(); });
            unfinished_ = !last;
            progressBytes_ += n;
            if (text) {
                buffer.consume(buffer.size());
                continue;
            }
            auto piece =
                std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            // Named before awaiting: g++ 12 mishandles class prvalues inside co_await.
            auto forwarding = forward(std::move(piece), last);
            co_await std::move(forwarding);
        }
    }

    // A media link, whole records: the agent's go to every viewer; a viewer has nothing to say.
    asio::awaitable<void> readRecords() {
        beast::flat_buffer buffer;
        for (;;) {
            auto readOp = visit([&](auto& ws) { return ws.async_read(buffer, kTuple); });
            auto [ec, n] = co_await std::move(readOp);
            if (ec) {
                ended(ec);
                co_return;
            }
            const bool text = visit([](auto& ws) { return ws.got_text(); });
            if (text || role_ == Role::clientMedia) {
                buffer.consume(buffer.size());
                continue;
            }
            auto record =
                std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            // A large record leaves a large buffer behind; an idle link should not keep it.
            if (buffer.capacity() > kPieceBytes) buffer = beast::flat_buffer();
            server_.broadcast(room_, record);
        }
    }

    // What the system holds of this link's output, not yet taken by the peer.
    std::size_t unsentBytes() {
        return visit([](auto& ws) -> std::size_t {
            int unsent = 0;
            if (::ioctl(beast::get_lowest_layer(ws).socket().native_handle(), SIOCOUTQ, &unsent) !=
                0)
                return 0;
            return static_cast<std::size_t>(unsent);
        });
    }

    void dropSocket() {
        visit([](auto& ws) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
    }

    // Hands a piece of a control message to the peer, waiting for a client's agent to arrive and
    // for a backlogged peer to drain.
    asio::awaitable<void> forward(Message piece, bool last) {
        for (;;) {
            if (closing_) co_return;
            if (Link* peer = server_.peerOf(*this)) {
                peer->push(std::move(piece), last);
                while (!closing_ && server_.peerOf(*this) == peer && peer->backlogged())
                    co_await wait();
                co_return;
            }
            // The agent's output has nobody to go to once its client left.
            if (role_ == Role::agentControl) co_return;
            // Not reading, this link would not notice its client going away; the sweep ends the
            // wait instead once it lasts longer than the idle time-out.
            waitingForAgentSince_ = Clock::now();
            co_await wait();
            waitingForAgentSince_.reset();
        }
    }

    // Pauses the reader. The keep-alive pings need a reader to see their answers, so they are
    // off meanwhile: a pause must not end a link whose peer is alive. What the pause waits for
    // is bounded elsewhere (a peer's stalled write, the wait for an agent).
    asio::awaitable<void> wait() {
        const auto& limits = server_.config.limits;
        visit([&](auto& ws) { ws.set_option(linkTimeouts(limits, false)); });
        wake_.expires_at(asio::steady_timer::time_point::max());
        waiting_ = true;
        co_await wake_.async_wait(kTuple);
        waiting_ = false;
        visit([&](auto& ws) { ws.set_option(linkTimeouts(limits, true)); });
    }

    void writeNext() {
        if (closing_ || queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        lastProgress_ = Clock::now();
        lastUnsent_ = unsentBytes();
        const Queued next = std::move(queue_.front());
        queue_.pop_front();
        inFlight_ = next.bytes;
        queuedBytes_ -= inFlight_->size();
        visit([&](auto& ws) {
            ws.async_write_some(next.last, asio::buffer(*inFlight_),
                                [self = shared_from_this()](const boost::system::error_code& ec,
                                                            std::size_t) { self->wrote(ec); });
        });
    }

    void wrote(const boost::system::error_code& ec) {
        inFlight_.reset();
        if (ec) {
            writing_ = false;
            abort(ec.message());
            return;
        }
        // A peer paused on this link's backlog may go on.
        if (!backlogged()) {
            if (Link* peer = server_.peerOf(*this)) peer->wake();
        }
        writeNext();
    }

    RelayServer::State& server_;
    std::variant<PlainSocket, TlsSocket> socket_;
    asio::steady_timer wake_;
    const Role role_;
    const std::string room_;
    bool closing_ = false;
    std::string leaveReason_;

    struct Queued {
        Message bytes;
        bool last;  // ends its message
    };
    std::deque<Queued> queue_;  // waiting behind inFlight_
    std::size_t queuedBytes_ = 0;
    Message inFlight_;
    bool writing_ = false;
    Clock::time_point lastProgress_;
    std::size_t lastUnsent_ = 0;
    bool waitingForKeyframe_ = false;
    std::optional<Clock::time_point> waitingForAgentSince_;
    bool waiting_ = false;     // the reader waits for its peer
    bool unfinished_ = false;  // a message is being read
    Clock::time_point progressSince_ = Clock::now();
    std::size_t progressBytes_ = 0;
};

// Answers a refused upgrade with a short plain-text reason.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const http::request<http::empty_body>& request,
                             const Refusal& refusal) {
    http::response<http::string_body> response{refusal.status, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = refusal.reason + "\n";
    response.prepare_payload();
    co_await http::async_write(stream, response, kTuple);
}

template <class Stream>
void configure(websocket::stream<Stream>& ws, const RelayLimits& limits) {
    ws.set_option(linkTimeouts(limits, true));
    ws.read_message_max(limits.maxMessageBytes);
    ws.auto_fragment(false);
    ws.binary(true);
}

// Reads the upgrade request on a connected stream (TLS done), then refuses it or upgrades it
// and lets the link join its room.
template <class Stream>
asio::awaitable<void> upgrade(std::shared_ptr<RelayServer::State> server, Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readError || server->stopped) co_return;
    const auto request = parser.release();

    const auto decision = server->classify(request);
    if (const auto* refusal = std::get_if<Refusal>(&decision)) {
        co_await refuse(stream, request, *refusal);
        co_return;
    }
    const auto& admission = std::get<Admission>(decision);

    websocket::stream<Stream> ws(std::move(stream));
    configure(ws, server->config.limits);
    if (admission.role == Role::clientMedia) ws.read_message_max(kViewerMessageBytes);
    if (admission.role == Role::agentMedia)
        ws.read_message_max(server->config.limits.maxRecordBytes);
    beast::get_lowest_layer(ws).expires_never();  // the WebSocket's own time-outs take over
    auto [acceptError] = co_await ws.async_accept(request, kTuple);
    if (acceptError || server->stopped) co_return;
    auto link = std::make_shared<Link>(*server, std::move(ws), admission);
    server->join(link);
    if (link->closing()) co_return;
    auto running = Link::run(std::move(link));
    co_await std::move(running);
}

asio::awaitable<void> handshake(std::shared_ptr<RelayServer::State> server, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(server->config.limits.handshakeTimeout);
    if (!server->tls) {
        auto upgrading = upgrade(server, std::move(stream));
        co_await std::move(upgrading);
        co_return;
    }
    beast::ssl_stream<beast::tcp_stream> secured(std::move(stream), *server->tls);
    auto [ec] = co_await secured.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) {
        // A client that does not trust the certificate ends here; say so, for whoever sets it up.
        logLine("TLS handshake with " + peer.address().to_string() + " failed: " +
                (ec == beast::error::timeout ? std::string("timed out") : ec.message()));
        co_return;
    }
    auto upgrading = upgrade(server, std::move(secured));
    co_await std::move(upgrading);
}

asio::awaitable<void> acceptLinks(std::shared_ptr<RelayServer::State> server) {
    while (!server->stopped) {
        auto [ec, socket] = co_await server->acceptor->async_accept(kTuple);
        if (server->stopped) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                co_return;
            // Out of descriptors or memory: wait a moment instead of spinning.
            asio::steady_timer pause(server->io, std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        asio::co_spawn(server->io, handshake(server, std::move(socket)), asio::detached);
    }
}

}  // namespace

std::variant<Admission, Refusal> RelayServer::State::classify(
    const http::request<http::empty_body>& request) const {
    if (!websocket::is_upgrade(request)) {
        return Refusal{http::status::upgrade_required, "this is a WebSocket relay"};
    }
    const auto parsed = parseRelayTarget(request.target());
    if (const auto* error = std::get_if<RelayTargetError>(&parsed)) {
        if (*error == RelayTargetError::malformed)
            return Refusal{http::status::bad_request, "malformed request target"};
        return Refusal{http::status::not_found, "unknown path"};
    }
    const auto& target = std::get<RelayTarget>(parsed);
    Admission admission{target.agent ? (target.media ? Role::agentMedia : Role::agentControl)
                                     : (target.media ? Role::clientMedia : Role::clientControl),
                        target.room};
    if (!config.tokenKey) return admission;

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string who = describe(admission.role, admission.room);
    if (target.agent) {
        if (!target.token ||
            !protocol::verifyAgentRelayToken(*target.token, *config.tokenKey, target.room, now)) {
            logLine(who + " refused: no valid agent token");
            return Refusal{http::status::unauthorized, "an agent link needs a valid agent token"};
        }
        return admission;
    }
    if (!target.token) {
        logLine(who + " refused: no token");
        return Refusal{http::status::unauthorized, "a relay token is required"};
    }
    if (!protocol::verifyRelayToken(*target.token, *config.tokenKey, target.room, now)) {
        logLine(who + " refused: invalid or expired token");
        return Refusal{http::status::forbidden, "invalid or expired relay token"};
    }
    return admission;
}

void RelayServer::State::join(const std::shared_ptr<Link>& link) {
    // Rooms are only erased by the sweep, so `room` stays valid while the closes below run
    // leave() for the links they end.
    Room& room = rooms[link->room()];
    switch (link->role()) {
        case Role::agentControl:
            // The agent restarted, or its old link is dead: the new one takes over, and a client
            // of the old one has to start again. Only a proven agent gets here on a relay that
            // checks tokens.
            if (auto old = room.agentControl) {
                auto client = room.paired ? room.client : nullptr;
                room.paired = false;
                if (client) client->close(websocket::close_code::going_away);
                old->close(websocket::close_code::going_away, "replaced by another agent link",
                           kAgentTookTheRoom);
            }
            room.agentControl = link;
            if (room.client) {
                room.paired = true;
                room.client->wake();
            }
            break;
        case Role::clientControl:
            // A client that vanished (a phone that changed networks) would hold the room until
            // its link times out: the newer client takes it. The agent's link is cycled with the
            // old client's leaving, so the new client starts on a fresh one.
            if (auto old = room.client) {
                old->close(websocket::close_code::going_away, "replaced by another client",
                           kClientTookTheRoom);
            }
            room.client = link;
            room.paired = room.agentControl != nullptr;
            break;
        case Role::agentMedia:
            if (auto old = room.agentMedia) {
                room.agentMedia = nullptr;  // the viewers stay for the new link
                old->close(websocket::close_code::going_away, "replaced by another agent link",
                           kAgentTookTheRoom);
            }
            room.agentMedia = link;
            for (const auto& viewer : room.viewers) viewer->awaitKeyframe();
            break;
        case Role::clientMedia:
            room.viewers.push_back(link);
            link->awaitKeyframe();
            break;
    }
    logLine(describe(link->role(), link->room()) + " joined");
}

void RelayServer::State::leave(Link& link) {
    const auto found = rooms.find(link.room());
    if (found == rooms.end()) return;
    Room& room = found->second;
    std::shared_ptr<Link> member;  // keeps `link` alive to the end
    std::vector<std::shared_ptr<Link>> ending;
    switch (link.role()) {
        case Role::agentControl:
            if (room.agentControl.get() != &link) break;
            member = std::move(room.agentControl);
            if (room.paired && room.client) ending.push_back(room.client);
            room.paired = false;
            break;
        case Role::clientControl:
            if (room.client.get() != &link) break;
            member = std::move(room.client);
            // Every client starts on a fresh, unauthenticated link of the agent's.
            if (room.paired && room.agentControl) ending.push_back(room.agentControl);
            room.paired = false;
            break;
        case Role::agentMedia:
            if (room.agentMedia.get() != &link) break;
            member = std::move(room.agentMedia);
            ending = room.viewers;
            break;
        case Role::clientMedia:
            for (auto it = room.viewers.begin(); it != room.viewers.end(); ++it) {
                if (it->get() == &link) {
                    member = std::move(*it);
                    room.viewers.erase(it);
                    break;
                }
            }
            break;
    }
    if (!member) return;
    logLine(describe(link.role(), link.room()) + " left: " + link.leaveReason());
    for (const auto& other : ending) other->close(websocket::close_code::going_away);
}

Link* RelayServer::State::peerOf(const Link& link) {
    const auto found = rooms.find(link.room());
    if (found == rooms.end() || !found->second.paired) return nullptr;
    const Room& room = found->second;
    if (link.role() == Role::agentControl && room.agentControl.get() == &link)
        return room.client.get();
    if (link.role() == Role::clientControl && room.client.get() == &link)
        return room.agentControl.get();
    return nullptr;
}

void RelayServer::State::broadcast(const std::string& roomName, const Message& record) {
    const auto found = rooms.find(roomName);
    if (found == rooms.end() || found->second.viewers.empty()) return;
    const bool keyframe = isKeyframeRecord(*record);
    for (const auto& viewer : found->second.viewers) viewer->pushMedia(record, keyframe);
}

asio::awaitable<void> RelayServer::State::sweep() {
    while (!stopped) {
        sweeper.expires_after(kSweepInterval);
        co_await sweeper.async_wait(kTuple);
        if (stopped) co_return;
        const auto now = Clock::now();
        std::erase_if(rooms, [](const auto& entry) { return entry.second.empty(); });
        std::vector<std::shared_ptr<Link>> stalled;
        for (const auto& [name, room] : rooms) {
            for (const auto* link : {&room.agentControl, &room.client, &room.agentMedia}) {
                if (*link && (*link)->writeStalled(now)) stalled.push_back(*link);
            }
            for (const auto& viewer : room.viewers) {
                if (viewer->writeStalled(now)) stalled.push_back(viewer);
            }
        }
        for (const auto& link : stalled) {
            link->abort("it stopped reading");
        }
        std::vector<std::shared_ptr<Link>> slow;
        for (const auto& [name, room] : rooms) {
            for (const auto* link : {&room.agentControl, &room.client}) {
                if (*link && (*link)->tooSlow(now)) slow.push_back(*link);
            }
        }
        for (const auto& link : slow) link->abort("its message made too little progress");
        std::vector<std::shared_ptr<Link>> unanswered;
        for (const auto& [name, room] : rooms) {
            if (room.client && room.client->waitedTooLongForAgent(now))
                unanswered.push_back(room.client);
        }
        for (const auto& link : unanswered) {
            link->close(websocket::close_code::try_again_later, "no agent came");
        }
    }
}

RelayServer::RelayServer(asio::io_context& io, RelayConfig config)
    : state_(std::make_shared<State>(io, std::move(config))) {
    const auto& c = state_->config;
    if (c.certificateChainPem.has_value() != c.privateKeyPem.has_value()) {
        throw std::runtime_error("a certificate needs its private key, and a key its certificate");
    }
    if (c.certificateChainPem) {
        auto& tls = state_->tls.emplace(ssl::context::tls_server);
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        try {
            tls.use_certificate_chain(asio::buffer(*c.certificateChainPem));
            tls.use_private_key(asio::buffer(*c.privateKeyPem), ssl::context::pem);
        } catch (const boost::system::system_error& error) {
            throw std::runtime_error(std::string("the certificate or key does not load: ") +
                                     error.what());
        }
    }
}

RelayServer::~RelayServer() {
    stop();
}

std::uint16_t RelayServer::start() {
    auto& state = *state_;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(state.config.host, ec);
    if (ec) throw std::system_error(ec, "relay listen address \"" + state.config.host + "\"");
    const tcp::endpoint endpoint(address, state.config.port);
    auto& acceptor = state.acceptor.emplace(state.io);
    const std::string where = state.config.host + ":" + std::to_string(state.config.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::system_error(ec, "relay cannot listen on " + where);
    asio::co_spawn(state.io, acceptLinks(state_), asio::detached);
    asio::co_spawn(state.io, state_->sweep(), asio::detached);
    return acceptor.local_endpoint().port();
}

void RelayServer::stop() {
    auto& state = *state_;
    if (state.stopped) return;
    state.stopped = true;
    boost::system::error_code ignored;
    if (state.acceptor) state.acceptor->close(ignored);
    state.sweeper.cancel();
    std::vector<std::shared_ptr<Link>> links;
    for (const auto& [name, room] : state.rooms) {
        for (const auto* link : {&room.agentControl, &room.client, &room.agentMedia}) {
            if (*link) links.push_back(*link);
        }
        links.insert(links.end(), room.viewers.begin(), room.viewers.end());
    }
    for (const auto& link : links) link->close(websocket::close_code::going_away);
}

}  // namespace harrowlin::relay
