/*
 * Opens listening TCP sockets, one per bind host or one dual-stack wildcard, each on its own
 * strand, and runs a detached accept loop per socket that hands each accepted socket and its
 * listener id to onAccepted. ServerListeners shares a mutex-guarded State with those loops, whose
 * list of listener ids is what keeps each loop going. close() empties that list and shuts the
 * sockets down; each loop, at its next completion, finds its id gone and returns. Free helpers
 * format a peer's address.
 */
#include "harrowlin/net/server_listener.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>

#include "harrowlin/net/rate_limited_line.h"

namespace harrowlin::net {

using tcp = asio::ip::tcp;

namespace {

// Awaits yield an (error_code, result) tuple instead of throwing, so the accept loop handles
// failures itself.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// How long accepting pauses after a failed accept.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Host "::1" with port 8080 gives "[::1]:8080"; an empty host gives "*:8080".
[[noreturn]] void fail(const boost::system::error_code& ec, std::string_view server,
                       const char* call, const std::string& host, std::uint16_t port) {
    const std::string shownHost = host.empty() ? "*" : host;
    const std::string address = shownHost.find(':') != std::string::npos
                                    ? "[" + shownHost + "]:" + std::to_string(port)
                                    : shownHost + ":" + std::to_string(port);
    throw std::system_error(ec, std::string(server) + ": " + call + " " + address);
}

// A listening socket on host:port, on a strand of its own.
std::shared_ptr<tcp::acceptor> openAcceptor(const asio::any_io_executor& executor,
                                            const std::string& host, std::uint16_t port,
                                            std::string_view server) {
    // An empty host tries an IPv6 wildcard first, then IPv4; a named host must be a literal
    // address, since make_address does not resolve names.
    std::vector<tcp::endpoint> candidates;
    boost::system::error_code ec;
    if (host.empty()) {
        candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else {
        const auto address = asio::ip::make_address(host, ec);
        if (ec) fail(ec, server, "parse address", host, port);
        candidates = {tcp::endpoint(address, port)};
    }
    for (const auto& endpoint : candidates) {
        auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
        acceptor->open(endpoint.protocol(), ec);
        if (ec) continue;  // no IPv6 here: try IPv4
        // Best effort: an IPv6-only socket still listens, and without address reuse only a quick
        // restart on the same port can fail.
        boost::system::error_code ignored;
        // With v6_only off, the IPv6 wildcard also takes IPv4 connections, so the IPv4 candidate
        // is tried only when IPv6 cannot be opened.
        if (endpoint.address().is_v6() && host.empty()) {
            acceptor->set_option(asio::ip::v6_only(false), ignored);
        }
        acceptor->set_option(tcp::acceptor::reuse_address(true), ignored);
        // Only a failed open moves on to the next candidate; a failed bind or listen throws at
        // once.
        acceptor->bind(endpoint, ec);
        if (ec) fail(ec, server, "bind", host, port);
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) fail(ec, server, "listen", host, port);
        return acceptor;
    }
    // Reached when every candidate failed to open; ec holds the last open's error.
    fail(ec, server, "open", host, port);
}

// The bind hosts as the log line shows them: joined with ",", or "*" for none.
std::string joinHosts(const std::vector<std::string>& hosts) {
    if (hosts.empty()) return "*";
    std::string joined;
    for (const auto& host : hosts) {
        if (!joined.empty()) joined += ',';
        joined += host;
    }
    return joined;
}

}  // namespace

struct ServerListeners::State {
    State(asio::any_io_executor executor, std::string server, Log log, bool oneThread)
        : executor(std::move(executor)),
          server(std::move(server)),
          log(std::move(log)),
          oneThread(oneThread) {}

    // Where an accepted connection's socket runs.
    asio::any_io_executor socketExecutor() const {
        // With oneThread every socket shares the executor; otherwise each accepted socket gets a
        // strand of its own.
        return oneThread ? executor : asio::any_io_executor(asio::make_strand(executor));
    }

    struct Listener {
        ListenerId id = 0;
        int fd = -1;  // for shutting it down from any thread
        std::shared_ptr<tcp::acceptor> acceptor;
    };

    bool accepting(ListenerId id) const {
        std::lock_guard lock(mutex);
        for (const auto& listener : listeners) {
            if (listener.id == id) return true;
        }
        return false;
    }

    // The list is swapped out under the lock and the sockets shut down outside it; the acceptors
    // stay alive while their loops still hold them.
    void close() {
        std::vector<Listener> closing;
        {
            std::lock_guard lock(mutex);
            closing.swap(listeners);
            port = 0;
        }
        for (const auto& listener : closing) server_listener::shutdownSocket(listener.fd);
    }

    const asio::any_io_executor executor;
    const std::string server;
    const Log log;
    const bool oneThread;
    RateLimitedLine acceptFailures;

    mutable std::mutex mutex;  // guards the fields below
    std::vector<Listener> listeners;
    std::uint16_t port = 0;
    // Ids count up from 1 and are not reused, so a loop from an earlier open() never matches a
    // later listener.
    ListenerId lastId = 0;
};

namespace {

// Accepts until the listener is closed. The state is held for as long as the loop runs; the
// server is reached only through onAccepted.
asio::awaitable<void> acceptConnections(std::shared_ptr<ServerListeners::State> state,
                                        std::shared_ptr<tcp::acceptor> acceptor,
                                        ServerListeners::ListenerId id,
                                        ServerListeners::Accepted onAccepted) {
    for (;;) {
        // Each accepted socket is made on socketExecutor(), so it lands on the strand it will run
        // on.
        auto [ec, socket] = co_await acceptor->async_accept(state->socketExecutor(), kAsTuple);
        // Closed by close() or a later open(): one accepted meanwhile is closed with the socket.
        if (!state->accepting(id)) co_return;
        // A failed accept is logged, at a limited rate, and retried after kAcceptRetryDelay, so a
        // failure that repeats does not spin the loop.
        if (ec) {
            if (auto line = state->acceptFailures.next(state->server +
                                                       ": accept failed: " + ec.message())) {
                if (state->log.error) state->log.error(*line);
            }
            asio::steady_timer pause(acceptor->get_executor(), kAcceptRetryDelay);
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        onAccepted(tcp::socket(std::move(socket)), id);
    }
}

}  // namespace

ServerListeners::ServerListeners(asio::any_io_executor executor, std::string server, Log log,
                                 bool oneThread)
    : state_(std::make_shared<State>(std::move(executor), std::move(server), std::move(log),
                                     oneThread)) {}

ServerListeners::~ServerListeners() {
    close();
}

std::uint16_t ServerListeners::open(std::uint16_t port, const std::vector<std::string>& bindHosts,
                                    Accepted onAccepted) {
    // A second open() first ends the listeners of the first.
    state_->close();
    // No bind hosts means one wildcard listener; the empty host is what openAcceptor reads as the
    // wildcard.
    const std::vector<std::string> hosts =
        bindHosts.empty() ? std::vector<std::string>{""} : bindHosts;
    std::uint16_t boundPort = port;
    for (const auto& host : hosts) {
        // A failure leaves the listeners opened before it accepting, until close().
        auto acceptor = openAcceptor(state_->executor, host, port, state_->server);
        // Each host binds the requested port; with port 0 each gets its own, and the last one is
        // stored and returned.
        boundPort = acceptor->local_endpoint().port();
        ListenerId id;
        {
            std::lock_guard lock(state_->mutex);
            id = ++state_->lastId;
            state_->listeners.push_back({id, acceptor->native_handle(), acceptor});
        }
        // The loop runs detached on the acceptor's strand, holding the State and the acceptor
        // itself.
        asio::co_spawn(acceptor->get_executor(),
                       acceptConnections(state_, acceptor, id, onAccepted), asio::detached);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->port = boundPort;
    }
    if (state_->log.info) {
        // bindHosts, not hosts, is shown, so the wildcard case reads "*".
        state_->log.info(state_->server + " listening on port " + std::to_string(boundPort) +
                         " hosts=" + joinHosts(bindHosts));
    }
    return boundPort;
}

void ServerListeners::close() {
    state_->close();
}

std::uint16_t ServerListeners::port() const {
    std::lock_guard lock(state_->mutex);
    return state_->port;
}

bool ServerListeners::accepting(ListenerId listener) const {
    return state_->accepting(listener);
}

}  // namespace harrowlin::net

namespace harrowlin::server_listener {

using tcp = asio::ip::tcp;

// A v4-mapped IPv6 peer, as the dual-stack wildcard reports IPv4 clients, is shown in its IPv4
// form; an unconnected socket gives "unknown".
std::string peerAddress(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// IPv6 addresses are bracketed before the port, as in "[::1]:5000".
std::string describePeer(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    const std::string address = peerAddress(socket);
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

void shutdownSocket(int fd) {
    // Shuts the socket down without closing it, so the descriptor stays with its acceptor; a
    // negative fd, as in a default Listener, does nothing.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace harrowlin::server_listener
