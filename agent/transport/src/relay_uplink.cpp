#include "relay_uplink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/net/client_tls.h"
#include "harrowlin/net/link_timeouts.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/net/websocket_dial.h"
#include "harrowlin/net/websocket_stream.h"

namespace harrowlin::agent::relay_uplink {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a stop waits for the relay to answer the closing handshake.
constexpr auto kCloseTimeout = std::chrono::seconds(2);

std::string describe(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    return ec.message();
}

// Why a link could not be opened, for the log.
std::string dialFailure(const net::DialError& error, const RelayAccess& access) {
    switch (error.step()) {
        case net::DialStep::tlsName:
            return "cannot name the server for TLS";
        case net::DialStep::tlsHandshake: {
            std::string why =
                "TLS: " +
                (error.code() == beast::error::timeout ? describe(error.code()) : error.detail());
            // The usual cause, for a relay with a certificate of its own making.
            if (!access.caFile && why.find("certificate verify failed") != std::string::npos)
                why += " (a self-signed relay certificate is trusted with --relay-ca FILE)";
            return why;
        }
        case net::DialStep::upgrade:
            // The status tells a wrong path (404) from a refused token (401) or a full room.
            if (error.status() != 0)
                return describe(error.code()) + " (HTTP " + std::to_string(error.status()) + ")";
            break;
        case net::DialStep::resolve:
        case net::DialStep::connect:
            break;
    }
    return describe(error.code());
}

// The dial as an operation of its own, for a stop to cancel; spawned, so its result has a default.
asio::awaitable<std::optional<net::WebSocket>> dialOnce(asio::any_io_executor strand,
                                                        net::WebSocketEndpoint endpoint,
                                                        net::DialOptions options) {
    co_return co_await net::dial(std::move(strand), std::move(endpoint), std::move(options));
}

// The WebSocket time-outs of a link; without keep-alive a link is neither pinged nor timed out
// for being quiet.
websocket::stream_base::timeout linkTimeouts(const Limits& limits, bool keepAlive) {
    return net::linkTimeouts(limits.handshakeTimeout, limits.idleTimeout, keepAlive);
}

}  // namespace

Endpoint parseEndpoint(std::string_view text) {
    auto parsed = net::parseWebSocketEndpoint(text);
    if (auto* endpoint = std::get_if<Endpoint>(&parsed)) return std::move(*endpoint);
    const std::string url(text);
    switch (std::get<net::EndpointError>(parsed)) {
        case net::EndpointError::notAUrl:
            throw std::invalid_argument("not a URL: " + url);
        case net::EndpointError::notWebSocket:
            throw std::invalid_argument("not a ws:// or wss:// URL: " + url);
        case net::EndpointError::noHost:
            throw std::invalid_argument("no host in " + url);
        case net::EndpointError::noPort:
            break;
    }
    throw std::invalid_argument("no port in " + url);
}

Connection::Connection(net::WebSocket socket, asio::any_io_executor strand, const Limits& limits)
    : socket_(std::make_unique<net::WebSocket>(std::move(socket))),
      strand_(std::move(strand)),
      limits_(limits),
      queue_({.maxEntries = limits.maxQueuedMessages,
              .maxBytes = limits.maxQueuedBytes,
              .overflow =
                  limits.skipToKeyframe ? net::Overflow::skipToKeyframe : net::Overflow::close},
             [this](Outgoing& message) { write(message); }),
      watch_(std::make_unique<asio::steady_timer>(strand_)) {
    // Runs inside a read, on the strand, while the connection holds the socket.
    socket_->visit([this](auto& stream) {
        stream.control_callback(
            [this](websocket::frame_type, beast::string_view) { heard_ = true; });
    });
}

Connection::~Connection() = default;

void Connection::onWritten(WrittenListener listener) {
    assertOnStrand(strand_);
    onWritten_ = std::move(listener);
}

void Connection::send(std::shared_ptr<const protocol::Bytes> message, bool isKeyframe) {
    if (ended_) return;
    // A reply sent from the link's own strand is queued at once; a push from another thread
    // (terminal output, the encoder) gets there through the strand.
    asio::dispatch(
        strand_, [self = shared_from_this(), message = std::move(message), isKeyframe]() mutable {
            if (self->queue_.push({std::move(message)}, isKeyframe) == net::Pushed::overflowed) {
                asio::post(self->strand_, [self] { self->abort("too much waiting to be sent"); });
            }
        });
}

void Connection::write(Outgoing& message) {
    assertOnStrand(strand_);
    socket_->visit([&](auto& stream) {
        stream.binary(true);
        stream.async_write(asio::buffer(*message.bytes),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t) { self->wrote(ec); });
    });
}

void Connection::wrote(const boost::system::error_code& ec) {
    assertOnStrand(strand_);
    const Outgoing message = queue_.completed(ec);
    if (ec) {
        abort(describe(ec));
        return;
    }
    ++writes_;
    if (onWritten_) onWritten_(message.size());
}

void Connection::abort(std::string reason) {
    assertOnStrand(strand_);
    if (ended_.exchange(true)) return;
    queue_.close();
    if (failure_.empty()) failure_ = std::move(reason);
    socket_->drop();
}

asio::awaitable<std::optional<protocol::Bytes>> Connection::receive() {
    assertOnStrand(strand_);
    for (;;) {
        beast::flat_buffer buffer;
        ++receives_;
        auto read = socket_->visit([&](auto& stream) { return stream.async_read(buffer, kTuple); });
        auto [ec, n] = co_await std::move(read);
        if (ec) {
            const bool closedByRelay = ec == websocket::error::closed;
            ended_ = true;
            queue_.close();
            if (!closedByRelay && failure_.empty()) failure_ = describe(ec);
            if (closedByRelay) {
                replaced_ = socket_->visit([](auto& stream) {
                    const auto& text = stream.reason().reason;
                    return std::string_view(text.data(), text.size()) == kAnotherAgentTookTheRoom;
                });
            }
            socket_->drop();
            co_return std::nullopt;
        }
        const bool text = socket_->visit([](auto& stream) { return stream.got_text(); });
        if (text) continue;  // not part of the protocol
        const auto data = buffer.data();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        co_return protocol::Bytes(begin, begin + data.size());
    }
}

asio::awaitable<void> Connection::waitForQueueBelow(std::size_t bytes) {
    assertOnStrand(strand_);
    if (ended_ || queue_.waitingBytes() <= bytes) co_return;
    pauseKeepAlive(true);
    // Keep-alive comes back however the wait ends.
    std::exception_ptr failure;
    try {
        co_await queue_.drained(bytes, net::WriteQueue<Outgoing>::Counted::waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    pauseKeepAlive(false);
    if (failure) std::rethrow_exception(failure);
}

void Connection::pauseKeepAlive(bool paused) {
    assertOnStrand(strand_);
    const bool before = keepAlivePauses_ > 0;
    keepAlivePauses_ = paused ? keepAlivePauses_ + 1 : keepAlivePauses_ - 1;
    const bool after = keepAlivePauses_ > 0;
    if (before == after) return;
    socket_->visit([&](auto& stream) { stream.set_option(linkTimeouts(limits_, !after)); });
    // A receive under way started while keep-alive was on: its time-out, switched off meanwhile,
    // does not start again before the next receive. Until then this stands in.
    if (!after) watchQuietRelay(receives_, false);
}

// Every half idle time-out: anything heard from the relay, or anything of the link's taken by it
// (a message written, or fewer bytes than before waiting in the socket for the relay's
// acknowledgement: a relay that takes what it is sent is alive, though its answer to a ping waits
// behind what it has still to read), starts over; otherwise a ping goes out, and if nothing
// answers it by the next turn the link ends, as with the stream's own keep-alive. A relay that
// vanished takes nothing more, and is noticed within two turns of the socket filling up. Ends when
// the next receive starts (the stream's own time-out runs again) or a pause begins (its end starts
// a watch of its own).
void Connection::watchQuietRelay(std::uint64_t receives, bool pinged) {
    assertOnStrand(strand_);
    heard_ = false;
    watch_->expires_after(limits_.idleTimeout / 2);
    watch_->async_wait([self = shared_from_this(), receives, pinged, writes = writes_,
                        unacknowledged =
                            socket_->unsentBytes()](const boost::system::error_code& ec) {
        if (ec || self->receives_ != receives || self->keepAlivePauses_ > 0 || self->ended())
            return;
        const bool taken = self->writes_ != writes || self->socket_->unsentBytes() < unacknowledged;
        if (self->heard_ || taken) {
            self->watchQuietRelay(receives, false);
        } else if (pinged) {
            self->abort(describe(beast::error::timeout));
        } else {
            self->socket_->visit([&](auto& stream) {
                stream.async_ping({}, [self](const boost::system::error_code&) {});
            });
            self->watchQuietRelay(receives, true);
        }
    });
}

bool Connection::ended() {
    return ended_;
}

void Connection::setReadLimit(std::size_t bytes) {
    assertOnStrand(strand_);
    socket_->visit([&](auto& stream) { stream.read_message_max(bytes); });
}

asio::awaitable<void> Connection::close() {
    assertOnStrand(strand_);
    if (ended_.exchange(true)) co_return;
    queue_.close();
    // A relay that does not answer the close within a moment is simply dropped: stopping the
    // agent must not wait on it.
    asio::steady_timer deadline(strand_, kCloseTimeout);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->socket_->drop();
    });
    auto closing = socket_->visit(
        [](auto& stream) { return stream.async_close(websocket::close_code::going_away, kTuple); });
    co_await std::move(closing);  // a failed close ends the connection below all the same
    deadline.cancel();
    socket_->drop();
}

Uplink::Uplink(asio::any_io_executor executor, Endpoint endpoint, Limits limits, std::string name,
               AgentLog log, RelayAccess access)
    : strand_(asio::make_strand(executor)),
      endpoint_(std::move(endpoint)),
      limits_(limits),
      name_(std::move(name)),
      log_(std::move(log)),
      access_(std::move(access)),
      retry_(std::make_unique<asio::steady_timer>(strand_)) {}

Uplink::~Uplink() = default;

void Uplink::connect() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        assertOnStrand(self->strand_);
        if (self->started_ || self->stopped_) return;
        self->started_ = true;
        asio::co_spawn(self->strand_, run(self), asio::detached);
    });
}

void Uplink::requestStop() {
    asio::co_spawn(strand_, stopOnStrand(shared_from_this()), asio::detached);
}

asio::awaitable<void> Uplink::stop() {
    // The coroutine holds the link: a connector dropped right after asking for the stop
    // still has its stop run.
    return asio::co_spawn(strand_, stopOnStrand(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<void> Uplink::stopOnStrand(std::shared_ptr<Uplink> self) {
    assertOnStrand(self->strand_);
    self->stopped_ = true;
    self->retry_->cancel();
    self->stopOpening_.emit(asio::cancellation_type::terminal);
    if (auto connection = self->current()) co_await connection->close();
}

std::shared_ptr<Connection> Uplink::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::string Uplink::target() const {
    std::string target = endpoint_.target;
    target += target.find('?') == std::string::npos ? "?agent" : "&agent";
    if (!access_.tokenFile) return target;
    std::string token;
    try {
        const auto contents = readFile(*access_.tokenFile);
        token.assign(contents.begin(), contents.end());
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("cannot read the relay token: ") + error.what());
    }
    // The file as an editor leaves it: surrounding white space is not part of the token.
    const auto first = token.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        throw std::runtime_error("the relay token file " + *access_.tokenFile + " is empty");
    token = token.substr(first, token.find_last_not_of(" \t\r\n") - first + 1);
    return target + "&token=" + boost::urls::encode(token, boost::urls::unreserved_chars);
}

asio::awaitable<std::shared_ptr<Connection>> Uplink::open() {
    assertOnStrand(strand_);
    // Read before anything is opened: a missing token is this side's failure, said as such.
    auto endpoint = endpoint_;
    endpoint.target = target();
    net::DialOptions options{.timeout = limits_.handshakeTimeout,
                             .idleTimeout = limits_.idleTimeout,
                             .maxMessageBytes = limits_.maxMessageBytes,
                             .tls = nullptr};
    if (endpoint.tls) {
        // The system's trust store, or what SSL_CERT_FILE / SSL_CERT_DIR name, with the relay's
        // own authority when one is given, and the host name checked against the certificate.
        try {
            if (access_.caFile) {
                const auto pem = readFile(*access_.caFile);
                options.tls = client_tls::context(std::string(pem.begin(), pem.end()), true);
            }
        } catch (const std::exception& error) {
            throw std::runtime_error("cannot trust the relay certificates of " + *access_.caFile +
                                     ": " + error.what());
        }
        if (!options.tls) options.tls = client_tls::context(std::nullopt, true);
    }
    if (stopped_) co_return nullptr;
    try {
        // Spawned with the stop's cancellation: a stop ends the dial at once.
        auto dialing =
            asio::co_spawn(strand_, dialOnce(strand_, std::move(endpoint), std::move(options)),
                           asio::bind_cancellation_slot(stopOpening_.slot(), asio::use_awaitable));
        auto ws = co_await std::move(dialing);
        if (stopped_) {
            ws->drop();
            co_return nullptr;
        }
        ws->visit([](auto& stream) { stream.auto_fragment(false); });
        co_return std::make_shared<Connection>(std::move(*ws), strand_, limits_);
    } catch (const net::DialError& error) {
        if (stopped_) co_return nullptr;
        throw std::runtime_error(dialFailure(error, access_));
    }
}

asio::awaitable<void> Uplink::run(std::shared_ptr<Uplink> self) {
    assertOnStrand(self->strand_);
    auto delay = self->limits_.firstRetryDelay;
    bool failing = false;  // a failure was logged and no link opened since
    bool joined = false;
    while (!self->stopped_) {
        std::shared_ptr<Connection> connection;
        std::string failure;
        try {
            connection = co_await self->open();
        } catch (const std::exception& error) {
            failure = std::string("could not join ") + self->endpoint_.url + ": " + error.what();
        }
        if (self->stopped_) {
            if (connection) co_await connection->close();
            break;
        }
        if (connection) {
            {
                std::lock_guard lock(self->mutex_);
                self->current_ = connection;
            }
            if (!joined || failing) self->log_.info(self->name_ + " joined " + self->endpoint_.url);
            self->log_.debug(self->name_ + " opened a link to " + self->endpoint_.url);
            joined = true;
            failing = false;
            delay = self->limits_.firstRetryDelay;  // the link came up: start the back-off again
            // Named before awaiting (runOn in harrowlin/core/async.h says why).
            auto serving = self->serve(connection);
            co_await std::move(serving);
            {
                std::lock_guard lock(self->mutex_);
                self->current_.reset();
            }
            if (self->stopped_) break;
            if (connection->replaced()) {
                // Two agents with the same pairing would take the room from each other every
                // second: the one replaced waits its full back-off before trying again.
                self->log_.error(self->name_ + ": another agent took the room at " +
                                 self->endpoint_.url + "; trying again in " +
                                 std::to_string(self->limits_.maxRetryDelay.count() / 1000) + " s");
                delay = self->limits_.maxRetryDelay;
            } else if (!connection->failure().empty()) {
                failure = "lost " + self->endpoint_.url + ": " + connection->failure();
            } else {
                self->log_.debug(self->name_ + ": the relay closed the link to " +
                                 self->endpoint_.url);
            }
        }
        if (!failure.empty() && !failing) {
            self->log_.error(self->name_ + " " + failure + "; trying again");
            failing = true;
        }
        self->retry_->expires_after(delay);
        co_await self->retry_->async_wait(kTuple);
        if (!connection) delay = std::min(delay * 2, self->limits_.maxRetryDelay);
    }
}

}  // namespace harrowlin::agent::relay_uplink
