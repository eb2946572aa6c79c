#include "harrowlin/relay/relay_server.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "harrowlin/net/link_timeouts.h"
#include "harrowlin/net/server_connection.h"
#include "harrowlin/net/server_listener.h"
#include "harrowlin/net/server_tls.h"
#include "harrowlin/protocol/relay_token.h"
#include "relay_link.h"
#include "relay_log.h"
#include "relay_server_state.h"
#include "relay_target.h"

namespace harrowlin::relay {

namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxRequestHeaderBytes = 8 * 1024;
// A viewer has nothing to say; what it sends is dropped, so it gets no room to make the relay
// hold large messages.
constexpr std::size_t kViewerMessageBytes = 4 * 1024;
// How often stalled writes are looked for.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Once what the relay holds has fallen by this much, the allocator gives the freed memory back
// to the system, so that the relay's size follows what it holds rather than its highest figure.
constexpr std::size_t kGiveBackBytes = 16 * 1024 * 1024;
// What the relay reads of a refused request's rest, so that its answer is not lost to a reset.
constexpr std::size_t kRefusalDrainBytes = 64 * 1024;

// A line that links cause, as many as they like: rate-limited, never blocking.
void logLine(const std::string& text) {
    relayLog().peerLine(text);
}

struct Admission {
    Role role;
    std::string room;
};
struct Refusal {
    http::status status;
    std::string reason;
};

// Who the upgrade request is from and whether it is admitted: its target names the room and the
// role, and with a token key its token has to prove it. A refusal goes to the log with the peer's
// address and why; the token never does.
std::variant<Admission, Refusal> classify(const RelayConfig& config,
                                          const http::request<http::empty_body>& request,
                                          const std::string& address) {
    if (!websocket::is_upgrade(request)) {
        logLine(address + " refused (426): not a WebSocket upgrade");
        return Refusal{http::status::upgrade_required, "this is a WebSocket relay"};
    }
    const auto parsed = parseRelayTarget(request.target());
    if (const auto* error = std::get_if<RelayTargetError>(&parsed)) {
        if (*error == RelayTargetError::malformed) {
            logLine(address + " refused (400): malformed request target");
            return Refusal{http::status::bad_request, "malformed request target"};
        }
        logLine(address + " refused (404): unknown path");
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
    const std::string who = describe(admission.role, admission.room, address);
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

// Answers a refused upgrade with a short plain-text reason, then ends the connection so that
// the answer arrives: sending ends first, and what the peer still sends of its request is read
// and dropped, up to a bound, within the time-out still set on the stream.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, unsigned version, const Refusal& refusal) {
    http::response<http::string_body> response{refusal.status, version};
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = refusal.reason + "\n";
    response.prepare_payload();
    auto [writeError, written] = co_await http::async_write(stream, response, kTuple);
    if (writeError) co_return;
    auto& socket = beast::get_lowest_layer(stream);
    boost::system::error_code ignored;
    socket.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; drained < kRefusalDrainBytes;) {
        auto [readError, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
        if (readError) break;
        drained += n;
    }
}

// Why an upgrade request could not be read, for the log and the answer; nothing to answer when
// the peer left or took too long.
std::optional<Refusal> unreadable(const boost::system::error_code& ec) {
    if (ec == http::error::header_limit) {
        return Refusal{http::status::request_header_fields_too_large,
                       "request header fields too large"};
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return Refusal{http::status::bad_request, "malformed request"};
    }
    return std::nullopt;
}

template <class Stream>
void configure(websocket::stream<Stream>& ws, const RelayLimits& limits) {
    ws.set_option(net::linkTimeouts(limits.handshakeTimeout, limits.idleTimeout, true));
    ws.read_message_max(limits.maxMessageBytes);
    ws.auto_fragment(false);
    ws.binary(true);
}

// Reads the upgrade request on a connected stream (TLS done), then refuses it or upgrades it
// and lets the link join its room.
template <class Stream>
asio::awaitable<void> upgrade(std::shared_ptr<RelayServer::State> server, Stream stream,
                              std::string address) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (server->stopped) co_return;
    if (readError) {
        if (const auto refusal = unreadable(readError)) {
            logLine(address + " refused (" +
                    std::to_string(static_cast<unsigned>(refusal->status)) +
                    "): " + refusal->reason);
            auto refusing = refuse(stream, 11, *refusal);
            co_await std::move(refusing);
        } else if (readError == beast::error::timeout) {
            logLine(address + " sent no upgrade request in time");
        } else if (buffer.size() > 0 || readError != http::error::end_of_stream) {
            logLine(address + " left before its upgrade request ended: " + readError.message());
        }
        co_return;
    }
    const auto request = parser.release();

    const auto decision = classify(server->config, request, address);
    if (const auto* refusal = std::get_if<Refusal>(&decision)) {
        auto refusing = refuse(stream, request.version(), *refusal);
        co_await std::move(refusing);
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
    server->onItsThread();
    if (acceptError || server->stopped) co_return;
    auto link = std::make_shared<Link>(*server, std::move(ws), admission.role, admission.room,
                                       std::move(address));
    server->rooms.join(link);
    if (link->closing()) co_return;
    auto running = Link::run(std::move(link));
    co_await std::move(running);
}

// Starts an accepted connection (TLS, when the relay has it) and upgrades it.
asio::awaitable<void> startLink(std::shared_ptr<RelayServer::State> server, tcp::socket socket) {
    auto starting = server_connection::start(
        std::move(socket), server->tls ? &*server->tls : nullptr,
        server->config.limits.handshakeTimeout,
        [server](auto stream, const std::string& address) {
            return upgrade(server, std::move(stream), address);
        },
        [](const std::string& address, const boost::system::error_code& ec) {
            // A client that does not trust the certificate ends here; say so, for whoever sets
            // it up.
            logLine("TLS handshake with " + address + " failed: " +
                    (ec == beast::error::timeout ? std::string("timed out") : ec.message()));
        });
    co_await std::move(starting);
}

// Takes an accepted connection within the connection bounds, or closes it at once.
void accepted(const std::shared_ptr<RelayServer::State>& server, tcp::socket socket) {
    server->onItsThread();
    std::string address = server_listener::peerAddress(socket);
    // The connection counts until its coroutine ends, however it ends.
    std::shared_ptr<program::ConnectionCount::Slot> counted = server->connections->admit(address);
    if (!counted) {
        logLine(address + " refused: " +
                (server->connections->full() ? "too many connections"
                                             : "too many connections from this address"));
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    asio::co_spawn(server->io, startLink(server, std::move(socket)),
                   [counted = std::move(counted)](const std::exception_ptr&) {});
}

}  // namespace

RelayServer::State::State(asio::io_context& io, RelayConfig config)
    : io(io),
      config(std::move(config)),
      listeners(io.get_executor(), "relay", {}, true),
      sweeper(io),
      rooms(logLine),
      connections(std::make_shared<program::ConnectionCount>(
          this->config.limits.maxConnections, this->config.limits.maxConnectionsPerAddress)) {}

asio::awaitable<void> RelayServer::State::sweep() {
    while (!stopped) {
        sweeper.expires_after(kSweepInterval);
        co_await sweeper.async_wait(kTuple);
        if (stopped) co_return;
        onItsThread();
        rooms.sweep(std::chrono::steady_clock::now());
        // Memory freed in bulk stays with the allocator unless it is asked to give it back.
        const auto now = usage();
        const std::size_t held = now.queuedBytes + now.unfinishedRecordBytes;
        const std::size_t dropped = std::exchange(droppedSinceSweep, 0);
        heldPeak = std::max(heldPeak, held);
        if (heldPeak - held + dropped >= kGiveBackBytes) {
            ::malloc_trim(0);
            heldPeak = held;
        }
    }
}

bool RelayServer::State::takeRecordBytes(std::size_t bytes) {
    onItsThread();
    if (bytes > config.limits.unfinishedRecordBytes - recordBytes) return false;
    recordBytes += bytes;
    return true;
}

void RelayServer::State::releaseRecordBytes(std::size_t bytes) {
    onItsThread();
    recordBytes -= bytes;
    dropped(bytes);
    for (const auto& waiting : std::exchange(waitingForRecordRoom, {})) {
        if (auto link = waiting.lock()) link->wake();
    }
}

void RelayServer::State::waitForRecordRoom(const std::shared_ptr<Link>& link) {
    onItsThread();
    waitingForRecordRoom.push_back(link);
}

RelayUsage RelayServer::State::usage() const {
    onItsThread();
    RelayUsage usage{.connections = connections->total(), .unfinishedRecordBytes = recordBytes};
    for (const auto& link : rooms.members()) usage.queuedBytes += link->queuedBytes();
    return usage;
}

RelayServer::RelayServer(asio::io_context& io, RelayConfig config)
    : state_(std::make_shared<State>(io, std::move(config))) {
    state_->tls =
        server_tls::context(state_->config.certificateChainPem, state_->config.privateKeyPem);
}

RelayServer::~RelayServer() {
    stop();
}

std::uint16_t RelayServer::start() {
    auto& state = *state_;
    // The thread that runs the io_context takes the state over with its first handler.
    asio::post(state.io, [server = state_] { server->thread.bind(); });
    const auto port = state.listeners.open(
        state.config.port, {state.config.host},
        [server = state_](tcp::socket socket, net::ServerListeners::ListenerId) {
            accepted(server, std::move(socket));
        });
    asio::co_spawn(state.io, state_->sweep(), asio::detached);
    return port;
}

RelayUsage RelayServer::usage() const {
    return state_->usage();
}

void RelayServer::stop() {
    auto& state = *state_;
    if (state.stopped) return;
    state.onItsThread();
    state.stopped = true;
    state.listeners.close();
    state.sweeper.cancel();
    for (const auto& link : state.rooms.members()) link->close(CloseCode::goingAway);
}

}  // namespace harrowlin::relay
