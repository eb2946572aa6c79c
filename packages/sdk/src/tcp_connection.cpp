#include "tcp_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "harrowlin/net/thread_check.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/one_shot.h"
#include "harrowlin/sdk/sdk_error.h"

namespace harrowlin::sdk::detail {

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Messages handed to the socket in one write at most.
constexpr std::size_t kMessagesPerWrite = 16;

std::chrono::steady_clock::duration timerDuration(std::chrono::milliseconds timeout) {
    // A year stands for anything longer: the clock's range ends near 292 years.
    return std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(365 * 24));
}

}  // namespace

std::string wholeSeconds(std::chrono::milliseconds timeout) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

void checkTimeout(std::chrono::milliseconds timeout) {
    if (timeout < std::chrono::milliseconds::zero())
        throw std::invalid_argument("connect time-out must not be negative");
}

asio::strand<asio::any_io_executor> strandFor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return *strand;
    return asio::make_strand(executor);
}

TCPConnection::TCPConnection(const asio::any_io_executor& executor)
    : strand_(strandFor(executor)),
      socket_(strand_),
      resolver_(strand_),
      timer_(strand_),
      queue_({}, kMessagesPerWrite, [this](std::span<Outgoing> batch) { write(batch); }) {}

TCPConnection::Outgoing::~Outgoing() {
    if (written)
        written.failLater(std::make_exception_ptr(
            SDKError::connectionFailed(asio::error::make_error_code(asio::error::not_connected)
                                           .message())));
}

asio::awaitable<void> TCPConnection::open(std::string host, std::uint16_t port,
                                          std::chrono::milliseconds timeout, std::string what) {
    if (port == 0) throw SDKError::connectionFailed("invalid port 0");
    auto self = shared_from_this();
    std::string timeoutText = what + " timed out after " + wholeSeconds(timeout) + "s";

    auto park = [&](net::Waiter<bool> waiter) {
        auto waiting = std::make_shared<net::Waiter<bool>>(std::move(waiter));
        // Posted: the caller is still suspending. On the strand, the first of the timer, the
        // attempt's end and a cancel() settles the wait. The latch lets only that one act: a
        // timer whose expiry was already queued when the attempt succeeded must not close the
        // new connection.
        auto latch = std::make_shared<SDKOneShot>();
        asio::post(strand_, [self, waiting, latch, host = std::move(host), port, timeout,
                             timeoutText = std::move(timeoutText)] {
            if (self->cancelled_) {
                if (latch->tryFire())
                    waiting->fail(std::make_exception_ptr(SDKError::disconnected()));
                return;
            }
            self->timer_.expires_after(timerDuration(timeout));
            self->timer_.async_wait(
                [self, waiting, latch, timeoutText](boost::system::error_code ec) {
                    if (ec || !latch->tryFire()) return;
                    self->closeOnStrand();
                    waiting->fail(std::make_exception_ptr(SDKError::connectionFailed(timeoutText)));
                });
            auto attempt = [](std::shared_ptr<TCPConnection> link, std::string host,
                              std::uint16_t port) -> asio::awaitable<boost::system::error_code> {
                auto [resolveError, endpoints] = co_await link->resolver_.async_resolve(
                    host, std::to_string(port), tcp::resolver::numeric_service, kAsTuple);
                if (resolveError) co_return resolveError;
                if (link->cancelled_) co_return asio::error::operation_aborted;
                auto [connectError, endpoint] =
                    co_await asio::async_connect(link->socket_, endpoints, kAsTuple);
                co_return connectError;
            };
            asio::co_spawn(
                self->strand_, attempt(self, host, port),
                [self, waiting, latch](std::exception_ptr failure, boost::system::error_code ec) {
                    self->timer_.cancel();
                    if (!latch->tryFire()) return;
                    if (self->cancelled_) {
                        waiting->fail(std::make_exception_ptr(SDKError::disconnected()));
                    } else if (failure || ec) {
                        self->closeOnStrand();
                        std::string text = ec ? ec.message() : "connect failed";
                        if (failure) {
                            try {
                                std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                                text = e.what();
                            }
                        }
                        waiting->fail(std::make_exception_ptr(SDKError::connectionFailed(text)));
                    } else {
                        boost::system::error_code ignored;
                        self->socket_.set_option(tcp::no_delay(true), ignored);
                        // For writes at once on the strand (send()); Asio's own operations
                        // work either way.
                        self->socket_.non_blocking(true, ignored);
                        waiting->resume(true);
                    }
                });
        });
    };
    // A cancelled caller gives the attempt up. Named before awaiting (runOn in
    // harrowlin/core/async.h says why).
    auto giveUp = [self] { self->cancel(); };
    co_await net::suspend<bool>(park, giveUp);
    // A cancel() that came between the connection and this point still counts.
    if (cancelRequested_) throw SDKError::disconnected();
}

asio::awaitable<void> TCPConnection::send(protocol::Bytes message) {
    if (message.size() > protocol::FrameCodec::maxPayloadLength)
        throw std::length_error("message too long for a frame");
    auto frame = net::OutgoingFrame::lengthPrefixed(std::move(message));
    // A sender on the strand (an owner that shares it) writes at once what the socket takes when
    // nothing waits before it; only the rest waits for the writer.
    if (strand_.running_in_this_thread() && !queue_.writing() && !cancelled_ &&
        socket_.is_open()) {
        boost::system::error_code ec;
        while (!ec && frame.size() > 0) frame.consume(socket_.write_some(frame.buffers(), ec));
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
            throw SDKError::connectionFailed(ec.message());
        if (frame.size() == 0) co_return;
    }
    auto self = shared_from_this();
    auto park = [&](net::Waiter<bool> waiter) {
        // Dispatched: run here when this thread holds the strand; enqueue never resumes the
        // sender from within.
        asio::dispatch(strand_, [self, outgoing = Outgoing(std::move(frame),
                                                           std::move(waiter))]() mutable {
            self->enqueue(std::move(outgoing));
        });
    };
    co_await net::suspend<bool>(park);
}

void TCPConnection::sendAndForget(protocol::Bytes message) {
    if (message.size() > protocol::FrameCodec::maxPayloadLength) return;
    asio::dispatch(strand_, [self = shared_from_this(),
                             outgoing = Outgoing(net::OutgoingFrame::lengthPrefixed(
                                                     std::move(message)),
                                                 {})]() mutable {
        self->enqueue(std::move(outgoing));
    });
}

void TCPConnection::enqueue(Outgoing outgoing) {
    assertOnStrand(strand_);
    // Refused once a write failed: dropped, the message fails its sender (later).
    queue_.push(std::move(outgoing));
}

void TCPConnection::write(std::span<Outgoing> batch) {
    assertOnStrand(strand_);
    if (cancelled_ || !socket_.is_open()) {
        // Completed later, as a write would be: the sender may be inside its own suspension.
        asio::post(strand_,
                   [self = shared_from_this()] { self->wrote(asio::error::not_connected); });
        return;
    }
    buffers_.clear();
    for (const auto& outgoing : batch) {
        for (const auto& piece : outgoing.frame.buffers())
            if (piece.size() > 0) buffers_.push_back(piece);
    }
    asio::async_write(socket_, buffers_,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->wrote(ec);
                      });
}

void TCPConnection::wrote(const boost::system::error_code& ec) {
    assertOnStrand(strand_);
    // Taken out first, and the next write started: a sender resumed here may queue its next
    // message at once. A failure ends writing; the messages waiting are dropped and fail.
    auto written = queue_.completedAll(ec);
    for (auto& outgoing : written) {
        if (!outgoing.written) continue;
        if (ec) {
            outgoing.written.fail(
                std::make_exception_ptr(SDKError::connectionFailed(ec.message())));
        } else {
            outgoing.written.resume(true);
        }
    }
}

void TCPConnection::cancel() {
    if (cancelRequested_.exchange(true)) return;
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void TCPConnection::closeOnStrand() {
    assertOnStrand(strand_);
    cancelRequested_ = true;
    if (cancelled_) return;
    cancelled_ = true;
    // A pending read and the write in flight end with operation_aborted; what waits its turn
    // fails when its write comes.
    boost::system::error_code ignored;
    resolver_.cancel();
    timer_.cancel();
    socket_.close(ignored);
}

}  // namespace harrowlin::sdk::detail
