#include "harrowlin/relay/relay_server.h"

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
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "harrowlin/asio/link_timeouts.h"
#include "harrowlin/asio/server_connection.h"
#include "harrowlin/asio/server_listener.h"
#include "harrowlin/asio/server_tls.h"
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
// role, and with a token key its token has to prove it.
std::variant<Admission, Refusal> classify(const RelayConfig& config,
                                          const http::request<http::empty_body>& request) {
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
    ws.set_option(net::linkTimeouts(limits.handshakeTimeout, limits.idleTimeout, true));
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

    const auto decision = classify(server->config, request);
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
    auto link = std::make_shared<Link>(*server, std::move(ws), admission.role, admission.room);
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
        [server](auto stream, const std::string&) { return upgrade(server, std::move(stream)); },
        [](const std::string& address, const boost::system::error_code& ec) {
            // A client that does not trust the certificate ends here; say so, for whoever sets
            // it up.
            logLine("TLS handshake with " + address + " failed: " +
                    (ec == beast::error::timeout ? std::string("timed out") : ec.message()));
        });
    co_await std::move(starting);
}

}  // namespace

RelayServer::State::State(asio::io_context& io, RelayConfig config)
    : io(io), config(std::move(config)), sweeper(io), rooms(logLine) {}

asio::awaitable<void> RelayServer::State::sweep() {
    while (!stopped) {
        sweeper.expires_after(kSweepInterval);
        co_await sweeper.async_wait(kTuple);
        if (stopped) co_return;
        rooms.sweep(std::chrono::steady_clock::now());
    }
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
    auto& acceptor = state.acceptor.emplace(server_listener::open(
        state.io.get_executor(), state.config.host, state.config.port, "relay"));
    asio::co_spawn(state.io,
                   server_listener::acceptConnections(
                       acceptor, [server = state_] { return server->stopped; },
                       [&io = state.io] { return asio::any_io_executor(io.get_executor()); },
                       [server = state_](tcp::socket socket) {
                           asio::co_spawn(server->io, startLink(server, std::move(socket)),
                                          asio::detached);
                       }),
                   asio::detached);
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
    for (const auto& link : state.rooms.members()) link->close(CloseCode::goingAway);
}

}  // namespace harrowlin::relay
