#include "tcp_link.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/sdk_error.h"

namespace harrowlin::sdk::detail {

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Messages handed to the socket in one write at most.
constexpr std::size_t kMessagesPerWrite = 16;

std::chrono::steady_clock::duration timerDuration(double seconds) {
    // A year stands for anything longer: the clock's range ends near 292 years.
    const double bounded = std::min(seconds, 365.0 * 24 * 3600);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(bounded));
}

}  // namespace

std::string wholeSeconds(double seconds) {
    return std::to_string(static_cast<long long>(std::trunc(seconds)));
}

void checkTimeout(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9.2e18)
        throw std::invalid_argument("connect time-out must be finite and not negative");
}

TcpLink::TcpLink(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)), socket_(strand_), resolver_(strand_), timer_(strand_) {}

asio::awaitable<void> TcpLink::open(std::string host, std::uint16_t port, double timeout,
                                    std::string what) {
    if (port == 0) throw SDKError::connectionFailed("invalid port 0");
    auto self = shared_from_this();
    auto latch = std::make_shared<SDKOneShot>();
    const std::string timeoutText = what + " timed out after " + wholeSeconds(timeout) + "s";

    auto park = [&](Waiter<bool> waiter) {
        auto waiting = std::make_shared<Waiter<bool>>(std::move(waiter));
        asio::dispatch(strand_, [self, waiting, latch, host, port, timeout, timeoutText] {
            // The timer is armed first, then the attempt starts; the latch decides which of them,
            // or a cancel() in between, resumes the caller.
            self->timer_.expires_after(timerDuration(timeout));
            self->timer_.async_wait([self, waiting, latch, timeoutText](boost::system::error_code ec) {
                if (ec || !latch->tryFire()) return;
                self->cancel();
                waiting->fail(std::make_exception_ptr(SDKError::connectionFailed(timeoutText)));
            });
            auto attempt = [](std::shared_ptr<TcpLink> link, std::string host,
                              std::uint16_t port) -> asio::awaitable<boost::system::error_code> {
                auto [resolveError, endpoints] = co_await link->resolver_.async_resolve(
                    host, std::to_string(port), tcp::resolver::numeric_service, kAsTuple);
                if (resolveError) co_return resolveError;
                if (link->cancelled_) co_return asio::error::operation_aborted;
                auto [connectError, endpoint] =
                    co_await asio::async_connect(link->socket_, endpoints, kAsTuple);
                co_return connectError;
            };
            asio::co_spawn(self->strand_, attempt(self, host, port),
                           [self, waiting, latch](std::exception_ptr failure, boost::system::error_code ec) {
                               self->timer_.cancel();
                               if (!latch->tryFire()) return;
                               if (self->cancelled_) {
                                   waiting->fail(std::make_exception_ptr(SDKError::disconnected()));
                               } else if (failure || ec) {
                                   self->cancel();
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
                                   self->fd_ = self->socket_.native_handle();
                                   waiting->resume(true);
                               }
                           });
        });
    };
    co_await suspend<bool>(park);
    // A cancel() that came between the connection and this point still counts.
    if (cancelled_) throw SDKError::disconnected();
}

asio::awaitable<void> TcpLink::send(protocol::Bytes message) {
    if (message.size() > protocol::FrameCodec::maxPayloadLength)
        throw std::length_error("message too long for a frame");
    auto self = shared_from_this();
    auto park = [&](Waiter<bool> waiter) {
        enqueue(Outgoing{{}, std::move(message), std::move(waiter)});
    };
    co_await suspend<bool>(park);
}

void TcpLink::sendAndForget(protocol::Bytes message) {
    if (message.size() > protocol::FrameCodec::maxPayloadLength) return;
    enqueue(Outgoing{{}, std::move(message), {}});
}

void TcpLink::enqueue(Outgoing outgoing) {
    const auto length = static_cast<std::uint32_t>(outgoing.payload.size());
    outgoing.header = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(outgoing));
        if (writing_) return;
        writing_ = true;
    }
    asio::co_spawn(strand_, writeQueued(shared_from_this()), asio::detached);
}

asio::awaitable<void> TcpLink::writeQueued(std::shared_ptr<TcpLink> self) {
    std::vector<Outgoing> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        batch.clear();
        {
            std::lock_guard guard(self->lock_);
            while (!self->queue_.empty() && batch.size() < kMessagesPerWrite) {
                batch.push_back(std::move(self->queue_.front()));
                self->queue_.pop_front();
            }
            if (batch.empty()) {
                self->writing_ = false;
                co_return;
            }
        }
        buffers.clear();
        for (const auto& outgoing : batch) {
            buffers.push_back(asio::buffer(outgoing.header));
            buffers.push_back(asio::buffer(outgoing.payload));
        }
        boost::system::error_code ec;
        if (self->cancelled_ || !self->socket_.is_open()) {
            ec = asio::error::not_connected;
        } else {
            auto [writeError, written] = co_await asio::async_write(self->socket_, buffers, kAsTuple);
            ec = writeError;
        }
        for (auto& outgoing : batch) {
            if (ec) {
                outgoing.written.fail(std::make_exception_ptr(SDKError::connectionFailed(ec.message())));
            } else {
                outgoing.written.resume(true);
            }
        }
    }
}

void TcpLink::cancel() {
    if (cancelled_.exchange(true)) return;
    // The shutdown wakes a pending read at once from this thread; the close follows on the strand.
    if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    asio::dispatch(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->resolver_.cancel();
        self->timer_.cancel();
        self->socket_.close(ignored);
        self->fd_ = -1;
    });
}

}  // namespace harrowlin::sdk::detail
