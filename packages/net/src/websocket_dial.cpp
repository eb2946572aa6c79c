#include "harrowlin/net/websocket_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

#include "harrowlin/net/client_tls.h"
#include "harrowlin/net/link_timeouts.h"

namespace harrowlin::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The dial's own steps leave the coroutine's cancellation slot alone: the dial's handler on it
// stops them all, whichever runs.
auto ownStep() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                        asio::as_tuple(asio::use_awaitable));
}

// What the dial's bound and its cancellation stop. On the dial's executor.
struct Dialing {
    Dialing(const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> tls)
        : resolver(executor), ws(executor, std::move(tls)), deadline(executor) {}

    // Stops the step in progress; the dial then fails with why.
    void abandon(boost::system::error_code why) {
        if (finished || abandoned) return;
        abandoned = why;
        resolver.cancel();
        ws.drop();
    }

    // Fails the dial at step when the step failed or the dial was given up meanwhile.
    void check(DialStep step, const boost::system::error_code& ec, std::string detail = {},
               int status = 0) const {
        if (!ec && !abandoned) return;
        throw DialError(step, abandoned ? abandoned : ec, std::move(detail), status);
    }

    tcp::resolver resolver;
    WebSocket ws;
    asio::steady_timer deadline;
    bool finished = false;
    boost::system::error_code abandoned;  // timeout or operation_aborted once given up
};

// The server's reason for a refused upgrade: its answer's first line, else the reason phrase.
std::string refusalReason(const websocket::response_type& response) {
    std::string reason = response.body();
    if (const auto end = reason.find_first_of("\r\n"); end != std::string::npos) reason.resize(end);
    if (reason.empty()) reason = std::string(response.reason());
    return reason;
}

// Spawned, and so with a result that has a default.
asio::awaitable<std::optional<WebSocket>> dialOnExecutor(asio::any_io_executor executor,
                                                         WebSocketEndpoint endpoint,
                                                         DialOptions options) {
    // Cancellation is the handler's below, which also covers the steps that take none.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto dialing = std::make_shared<Dialing>(executor, endpoint.tls ? options.tls : nullptr);
    const auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    // Every awaited step clears the coroutine's cancellation slot when it completes, so the
    // handler is put back after each one, and a cancellation that came in between is taken up.
    auto watchCancellation = [&] {
        if (state.cancelled() != asio::cancellation_type::none) {
            dialing->abandon(asio::error::operation_aborted);
        } else if (slot.is_connected()) {
            slot.assign([dialing](asio::cancellation_type) {
                dialing->abandon(asio::error::operation_aborted);
            });
        }
    };
    watchCancellation();
    struct Finish {
        Dialing& dialing;
        asio::cancellation_slot slot;
        ~Finish() {
            dialing.finished = true;
            dialing.deadline.cancel();
            if (slot.is_connected()) slot.clear();
        }
    } finish{*dialing, slot};

    // One bound for the whole dial.
    dialing->deadline.expires_after(options.timeout);
    dialing->deadline.async_wait([dialing](const boost::system::error_code& ec) {
        if (!ec) dialing->abandon(beast::error::timeout);
    });

    dialing->check(DialStep::resolve, {});
    auto [resolveError, results] =
        co_await dialing->resolver.async_resolve(endpoint.host, endpoint.port, ownStep());
    watchCancellation();
    dialing->check(DialStep::resolve, resolveError);

    auto& lowest = dialing->ws.lowest();
    auto [connectError, connected] = co_await lowest.async_connect(results, ownStep());
    watchCancellation();
    dialing->check(DialStep::connect, connectError);
    boost::system::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);

    if (dialing->ws.secure()) {
        auto& tls = dialing->ws.tls();
        dialing->check(DialStep::tlsName, client_tls::verifyServer(tls, endpoint.host));
        auto [tlsError] = co_await tls.async_handshake(asio::ssl::stream_base::client, ownStep());
        watchCancellation();
        if (tlsError || dialing->abandoned) {
            const auto ec = dialing->abandoned ? dialing->abandoned : tlsError;
            dialing->check(DialStep::tlsHandshake, ec,
                           client_tls::handshakeFailure(tls, ec, endpoint.host));
        }
    }

    websocket::response_type response;
    auto upgrade = dialing->ws.visit([&](auto& ws) {
        ws.set_option(linkTimeouts(options.timeout, options.idleTimeout, true));
        ws.read_message_max(options.maxMessageBytes);
        return ws.async_handshake(response, endpoint.hostHeader, endpoint.target, ownStep());
    });
    auto [upgradeError] = co_await std::move(upgrade);
    if (upgradeError == websocket::error::upgrade_declined && !dialing->abandoned) {
        dialing->check(DialStep::upgrade, upgradeError, refusalReason(response),
                       response.result_int());
    }
    dialing->check(DialStep::upgrade, upgradeError);
    dialing->finished = true;
    co_return std::move(dialing->ws);
}

}  // namespace

DialError::DialError(DialStep step, boost::system::error_code code, std::string detail, int status)
    : std::runtime_error(detail.empty() ? code.message() : detail),
      step_(step),
      code_(code),
      detail_(std::move(detail)),
      status_(status) {}

asio::awaitable<WebSocket> dial(asio::any_io_executor executor, WebSocketEndpoint endpoint,
                                DialOptions options) {
    // A coroutine of its own: its cancellation handler and settings stay out of the caller's,
    // and a cancellation from any thread reaches it on executor.
    auto dialing =
        asio::co_spawn(executor, dialOnExecutor(executor, std::move(endpoint), std::move(options)),
                       asio::use_awaitable);
    try {
        auto ws = co_await std::move(dialing);
        co_return std::move(*ws);
    } catch (const boost::system::system_error& error) {
        // Cancelled before the dial began.
        throw DialError(DialStep::resolve, error.code(), {}, 0);
    }
}

}  // namespace harrowlin::net
