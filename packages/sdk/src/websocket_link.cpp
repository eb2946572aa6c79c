#include "websocket_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "harrowlin/net/client_tls.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/net/websocket_dial.h"
#include "harrowlin/net/websocket_endpoint.h"
#include "harrowlin/net/websocket_stream.h"
#include "harrowlin/net/write_queue.h"
#include "harrowlin/protocol/small_file.h"
#include "harrowlin/net/waiter.h"
#include "harrowlin/sdk/sdk_error.h"
#include "message_limits.h"

namespace harrowlin::sdk::detail {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// How long close() lets a write in progress finish before the close frame; a relay that reads
// nothing for that long gets its connection closed without one.
constexpr auto kCloseGrace = 5s;

// Where a link goes, parsed once before anything is opened. Throws std::invalid_argument.
net::WebSocketEndpoint parseTarget(const std::string& text) {
    auto parsed = net::parseWebSocketEndpoint(text);
    if (auto* endpoint = std::get_if<net::WebSocketEndpoint>(&parsed)) return std::move(*endpoint);
    switch (std::get<net::EndpointError>(parsed)) {
        case net::EndpointError::notAUrl:
            throw std::invalid_argument("not a relay URL: " + text);
        case net::EndpointError::notWebSocket:
            throw std::invalid_argument("a relay URL is ws:// or wss://: " + text);
        case net::EndpointError::noHost:
            throw std::invalid_argument("relay URL without a host: " + text);
        case net::EndpointError::noPort:
            break;
    }
    throw std::invalid_argument("relay URL without a port: " + text);
}

// The largest CA file a link reads.
constexpr std::size_t kMaxCaFileBytes = 4 * 1024 * 1024;

// The TLS settings of a wss link: the application's context, its CA file, or the system's trust
// store (SSL_CERT_FILE / SSL_CERT_DIR). Throws SDKError for a CA file that does not load.
std::shared_ptr<ssl::context> clientTlsContext(const RelayOptions& options) {
    if (options.tlsContext) return options.tlsContext;
    if (options.caFile.empty()) return client_tls::context(std::nullopt, true);
    try {
        return client_tls::context(protocol::readSmallFile(options.caFile, kMaxCaFileBytes), false);
    } catch (const std::exception& error) {
        throw SDKError::connectionFailed("cannot load the CA file " + options.caFile + ": " +
                                         error.what());
    }
}

// What an application is told of a failed handshake or link: SDKError, with the error's own text
// (never Boost's source location).
std::exception_ptr asSDKError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SDKError&) {
        return failure;
    } catch (const boost::system::system_error& e) {
        return std::make_exception_ptr(SDKError::connectionFailed(e.code().message()));
    } catch (const std::exception& e) {
        return std::make_exception_ptr(SDKError::connectionFailed(e.what()));
    }
}

// What an application is told of a failed dial.
SDKError dialFailure(const net::DialError& error) {
    if (error.step() == net::DialStep::upgrade && error.status() != 0)
        return SDKError::relayRefused(error.status(), error.detail());
    if (error.step() == net::DialStep::tlsHandshake)
        return SDKError::connectionFailed("TLS: " + error.detail());
    return SDKError::connectionFailed(error.code().message());
}

class Link final : public WebSocketLink, public std::enable_shared_from_this<Link> {
  public:
    // tls: the context of a wss link.
    Link(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls,
         std::chrono::milliseconds idleTimeout)
        : strand_(asio::make_strand(executor)),
          idleTimeout_(idleTimeout),
          tls_(std::move(tls)),
          closeGrace_(strand_) {}

    void start(net::WebSocketEndpoint target) {
        // A close while connecting cancels the dial.
        asio::co_spawn(
            strand_, handshake(this->shared_from_this(), std::move(target)),
            asio::bind_cancellation_slot(
                cancelDial_.slot(), [self = this->shared_from_this()](std::exception_ptr failure) {
                    self->handshakeEnded(std::move(failure));
                }));
    }

    void fail(std::exception_ptr failure) {
        asio::dispatch(
            strand_, [self = this->shared_from_this(), failure] { self->handshakeEnded(failure); });
    }

    asio::awaitable<void> opened() override {
        return asio::co_spawn(
            strand_,
            [](std::shared_ptr<Link> self) -> asio::awaitable<void> {
                co_await self->ready();
            }(this->shared_from_this()),
            asio::use_awaitable);
    }

    asio::awaitable<protocol::Bytes> read() override {
        return asio::co_spawn(strand_, readOnStrand(this->shared_from_this()), asio::use_awaitable);
    }

    asio::awaitable<void> write(protocol::Bytes message) override {
        return asio::co_spawn(strand_, writeOnStrand(this->shared_from_this(), std::move(message)),
                              asio::use_awaitable);
    }

    void close() override {
        asio::dispatch(strand_, [self = this->shared_from_this()] {
            assertOnStrand(self->strand_);
            if (self->closeRequested_) return;
            self->closeRequested_ = true;
            if (self->phase_ == Phase::connecting) {
                self->cancelDial_.emit(asio::cancellation_type::terminal);
            } else if (self->phase_ == Phase::open && !self->queue_.writing()) {
                self->startClose();
            } else if (self->phase_ == Phase::open) {
                // The close frame waits for the write in progress, but not for ever: a relay that
                // stopped reading would hold it, its sender and the link.
                self->closeGrace_.expires_after(kCloseGrace);
                self->closeGrace_.async_wait([self](boost::system::error_code ec) {
                    if (!ec) self->closeSocket();
                });
            }
        });
    }

  private:
    enum class Phase { connecting, open, failed };

    static asio::awaitable<void> handshake(std::shared_ptr<Link> self,
                                           net::WebSocketEndpoint target) {
        // Pings after half of the idle time-out in silence, gives up after all of it. The same
        // timer ends a link that Beast failed (a message over the limit) and whose relay does not
        // answer the close: within half of it. Messages are large enough for any envelope or
        // record the agent sends, small enough that a broken relay cannot make the client hold
        // gigabytes for one message.
        net::DialOptions options{.timeout = 30s,
                                 .idleTimeout = self->idleTimeout_,
                                 .maxMessageBytes = kMaxMessageBytes,
                                 .tls = self->tls_};
        auto dialing = net::dial(self->strand_, std::move(target), std::move(options));
        try {
            auto ws = co_await std::move(dialing);
            assertOnStrand(self->strand_);
            ws.visit([](auto& stream) { stream.binary(true); });
            self->ws_.emplace(std::move(ws));
        } catch (const net::DialError& error) {
            throw dialFailure(error);
        }
    }

    // On the strand.
    void handshakeEnded(std::exception_ptr failure) {
        assertOnStrand(strand_);
        if (phase_ != Phase::connecting) return;
        if (failure) {
            phase_ = Phase::failed;
            failure_ = asSDKError(failure);
            closeSocket();
        } else {
            phase_ = Phase::open;
        }
        for (auto& waiter : std::exchange(readyWaiters_, {})) waiter.resume(true);
        if (phase_ == Phase::open && closeRequested_ && !queue_.writing()) startClose();
    }

    // On the strand: returns once the handshake is done; throws how it failed.
    asio::awaitable<void> ready() {
        assertOnStrand(strand_);
        if (phase_ == Phase::connecting) {
            co_await net::suspend<bool>(
                [this](net::Waiter<bool> waiter) { readyWaiters_.push_back(std::move(waiter)); });
        }
        if (phase_ == Phase::failed) std::rethrow_exception(failure_);
    }

    static asio::awaitable<protocol::Bytes> readOnStrand(std::shared_ptr<Link> self) {
        co_await self->ready();
        beast::flat_buffer buffer;
        for (;;) {
            auto reading =
                self->ws_->visit([&](auto& ws) { return ws.async_read(buffer, kAsTuple); });
            auto [ec, n] = co_await std::move(reading);
            assertOnStrand(self->strand_);
            if (ec) {
                // Whatever ended the link (the relay, a silent network, a message over the limit
                // that Beast failed the link for), its socket goes now.
                self->closeSocket();
                throw SDKError::disconnected();
            }
            if (self->ws_->visit([](auto& ws) { return ws.got_binary(); })) {
                const auto data = buffer.cdata();
                const auto* first = static_cast<const std::uint8_t*>(data.data());
                co_return protocol::Bytes(first, first + data.size());
            }
            buffer.consume(buffer.size());  // a text message: skipped
        }
    }

    static asio::awaitable<void> writeOnStrand(std::shared_ptr<Link> self,
                                               protocol::Bytes message) {
        co_await self->ready();
        if (self->closeRequested_) throw SDKError::connectionFailed("the link is closing");
        // One write in flight: later writers wait their turn, in order; a cancelled one stops
        // waiting. Named before awaiting (runOn in harrowlin/core/async.h says why).
        auto turn = self->queue_.pushWhenRoom(std::move(message));
        if (!co_await std::move(turn)) throw SDKError::connectionFailed("the link is closing");
        // A message goes whole or the link fails: a cancelled writer stops waiting for it (above),
        // but Beast's own cancellation would end the link.
        auto writing = self->ws_->visit([&](auto& ws) {
            return ws.async_write(
                asio::buffer(self->queue_.inFlight()),
                asio::bind_cancellation_slot(asio::cancellation_slot(), kAsTuple));
        });
        auto [ec, n] = co_await std::move(writing);
        self->passTurn();
        if (ec) throw SDKError::connectionFailed(ec.message());
    }

    // On the strand, after a write: the next writer goes, else a requested close. Once close() has
    // come, writers still waiting their turn fail instead. A failed write fails its own writer;
    // the next one learns of the link's state from its own write.
    void passTurn() {
        assertOnStrand(strand_);
        if (closeRequested_) queue_.close();
        queue_.completed({});
        if (closeRequested_ && !queue_.writing()) startClose();
    }

    // On the strand: ends the connection at once, if it is open.
    void closeSocket() {
        assertOnStrand(strand_);
        if (ws_) ws_->drop();
    }

    void startClose() {
        assertOnStrand(strand_);
        closeGrace_.cancel();
        asio::co_spawn(
            strand_,
            [](std::shared_ptr<Link> self) -> asio::awaitable<void> {
                self->queue_.close();  // the close frame is the last write
                websocket::close_reason reason(websocket::close_code::going_away);
                auto closing = self->ws_->visit(
                    [&](auto& ws) { return ws.async_close(reason, asio::use_awaitable); });
                co_await std::move(closing);
            }(this->shared_from_this()),
            [self = this->shared_from_this()](std::exception_ptr) {
                // Whether the peer answered or not, the socket goes now.
                self->closeSocket();
            });
    }

    asio::strand<asio::any_io_executor> strand_;
    const std::chrono::milliseconds idleTimeout_;
    const std::shared_ptr<ssl::context> tls_;

    // On the strand only.
    std::optional<net::WebSocket> ws_;  // once the dial is done
    asio::cancellation_signal cancelDial_;
    Phase phase_ = Phase::connecting;
    std::exception_ptr failure_;
    std::vector<net::Waiter<bool>> readyWaiters_;
    // Nothing waits behind the write in flight: each writer holds its message until its turn.
    net::WriteQueue<protocol::Bytes> queue_{{.maxEntries = 0}, {}};
    bool closeRequested_ = false;
    asio::steady_timer closeGrace_;
};

}  // namespace

asio::awaitable<void> WebSocketLink::openedOrForgotten(std::function<void()> forget) {
    std::exception_ptr failure;
    try {
        co_await opened();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    forget();
    std::rethrow_exception(failure);
}

std::shared_ptr<WebSocketLink> WebSocketLink::open(const asio::any_io_executor& executor,
                                                   const std::string& url,
                                                   const RelayOptions& options) {
    std::optional<net::WebSocketEndpoint> target;
    std::shared_ptr<ssl::context> tls;
    std::exception_ptr failure;
    try {
        target = parseTarget(url);
        if (target->tls) tls = clientTlsContext(options);
    } catch (...) {
        failure = std::current_exception();
        target.reset();
    }
    auto link = std::make_shared<Link>(executor, std::move(tls), options.idleTimeout);
    if (target) {
        link->start(std::move(*target));
    } else {
        link->fail(failure);
    }
    return link;
}

}  // namespace harrowlin::sdk::detail
