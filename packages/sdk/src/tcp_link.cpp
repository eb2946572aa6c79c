/*
 * Frames messages and sends them over one TCP connection, and opens that connection within a
 * deadline. open() runs a timer and a resolve-and-connect attempt on the link's strand; a one-shot
 * latch lets only the first outcome resume the caller, and on success the descriptor is stored in
 * fd_. send() writes straight to fd_ under lock_ when no writer holds the socket, and otherwise
 * queues; writeQueued drains the queue on the strand, up to 16 messages per write. writing_ lets
 * one writer at a time touch the byte stream, and FramedMessage counts the bytes gone out so a
 * write can resume mid-message. cancel() works from any thread: it shuts the descriptor down at
 * once and closes the socket on the strand.
 */
#include "tcp_link.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/sdk/sdk_error.h"
#include "one_shot.h"

namespace harrowlin::sdk::detail {

namespace {

// Results come back as a tuple with the error code instead of being thrown, so each failure can be
// turned into an SDKError.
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
    // For example 2.9 gives "2" and 0.4 gives "0"; checkTimeout's upper bound keeps the value
    // inside long long for this cast.
    return std::to_string(static_cast<long long>(std::trunc(seconds)));
}

void checkTimeout(double seconds) {
    // The 9.2e18 bound sits just below the largest long long, so wholeSeconds can always convert
    // an accepted value.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9.2e18)
        throw std::invalid_argument("connect time-out must be finite and not negative");
}

// header_ is declared before payload_, so the length is read from the parameter before the payload
// is moved away.
FramedMessage::FramedMessage(protocol::Bytes payload)
    : header_(protocol::big_endian::bytesOf(static_cast<std::uint32_t>(payload.size()))),
      payload_(std::move(payload)) {}

void FramedMessage::advance(std::size_t n) {
    sent_ = std::min(size(), sent_ + n);
}

// With a 4-byte header and a 10-byte payload: sent_ 2 gives the header's last 2 bytes and all 10
// payload bytes; sent_ 6 gives one piece, the payload's last 8 bytes; sent_ 14 gives none.
std::vector<asio::const_buffer> FramedMessage::remaining() const {
    std::vector<asio::const_buffer> pieces;
    if (sent_ < header_.size())
        pieces.push_back(asio::buffer(header_.data() + sent_, header_.size() - sent_));
    const std::size_t payloadSent = sent_ > header_.size() ? sent_ - header_.size() : 0;
    if (payloadSent < payload_.size())
        pieces.push_back(
            asio::buffer(payload_.data() + payloadSent, payload_.size() - payloadSent));
    return pieces;
}

// The socket, resolver and timer all run their handlers on the strand, so their completions never
// overlap.
TcpLink::TcpLink(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)), socket_(strand_), resolver_(strand_), timer_(strand_) {}

asio::awaitable<void> TcpLink::open(std::string host, std::uint16_t port, double timeout,
                                    std::string what) {
    if (port == 0) throw SDKError::connectionFailed("invalid port 0");
    auto self = shared_from_this();
    // Shared by the timer and the attempt; whichever fires it first settles the caller, and the
    // other returns without touching the waiter.
    auto latch = std::make_shared<SDKOneShot>();
    const std::string timeoutText = what + " timed out after " + wholeSeconds(timeout) + "s";

    auto park = [&](Waiter<bool> waiter) {
        auto waiting = std::make_shared<Waiter<bool>>(std::move(waiter));
        asio::dispatch(strand_, [self, waiting, latch, host, port, timeout, timeoutText] {
            // The timer is armed first, then the attempt starts; the latch decides which of them,
            // or a cancel() in between, resumes the caller.
            self->timer_.expires_after(timerDuration(timeout));
            self->timer_.async_wait(
                [self, waiting, latch, timeoutText](boost::system::error_code ec) {
                    // A cancelled timer completes with an error and does nothing; a timer that
                    // loses the race to the attempt does nothing either.
                    if (ec || !latch->tryFire()) return;
                    self->cancel();
                    waiting->fail(std::make_exception_ptr(SDKError::connectionFailed(timeoutText)));
                });
            auto attempt = [](std::shared_ptr<TcpLink> link, std::string host,
                              std::uint16_t port) -> asio::awaitable<boost::system::error_code> {
                auto [resolveError, endpoints] = co_await link->resolver_.async_resolve(
                    host, std::to_string(port), tcp::resolver::numeric_service, kAsTuple);
                if (resolveError) co_return resolveError;
                // A cancel() during resolution has already closed the socket, so connecting would
                // be pointless; it is reported as aborted.
                if (link->cancelled_) co_return asio::error::operation_aborted;
                auto [connectError, endpoint] =
                    co_await asio::async_connect(link->socket_, endpoints, kAsTuple);
                co_return connectError;
            };
            asio::co_spawn(
                self->strand_, attempt(self, host, port),
                [self, waiting, latch](std::exception_ptr failure, boost::system::error_code ec) {
                    // The attempt is over either way, so the timer must not fire later and cancel
                    // a working link.
                    self->timer_.cancel();
                    if (!latch->tryFire()) return;
                    // A cancel() that closed the socket also makes the attempt fail, but the
                    // caller should see disconnected, not the abort text.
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
                        {
                            // Unless a cancel() has just given it up.
                            std::lock_guard guard(self->lock_);
                            // cancel() sets cancelled_ before taking lock_, so either this check
                            // sees it and fd_ stays -1, or fd_ is stored first and cancel() then
                            // shuts it down.
                            if (!self->cancelled_) self->fd_ = self->socket_.native_handle();
                        }
                        waiting->resume(true);
                    }
                });
        });
    };
    // A cancelled caller gives the attempt up. Named before awaiting: g++ 12 mishandles class
    // prvalues inside co_await.
    auto giveUp = [self] { self->cancel(); };
    co_await suspend<bool>(park, giveUp);
    // A cancel() that came between the connection and this point still counts.
    if (cancelled_) throw SDKError::disconnected();
}

asio::awaitable<void> TcpLink::send(protocol::Bytes message) {
    if (message.size() > protocol::FrameCodec::maxPayloadLength)
        throw std::length_error("message too long for a frame");
    auto self = shared_from_this();
    Outgoing outgoing{FramedMessage(std::move(message)), {}};
    // When nobody else writes, the message goes straight to the socket from this thread; only what
    // the socket does not take at once waits for the strand's writer.
    bool holdsTurn = false;
    boost::system::error_code error;
    {
        std::lock_guard guard(lock_);
        // The fast path needs a connected descriptor, no writer owning the socket and nothing
        // queued, so this message cannot overtake an earlier one.
        if (fd_ >= 0 && !writing_ && queue_.empty()) {
            error = writeNow(outgoing.message);
            if (!error && outgoing.message.done()) co_return;
            // EAGAIN left part of the message unwritten; keeping writing_ set stops other senders
            // from writing until the rest goes out.
            if (!error) writing_ = holdsTurn = true;  // the rest goes first, before anyone else's
        }
    }
    if (error) throw SDKError::connectionFailed(error.message());
    auto park = [&](Waiter<bool> waiter) {
        outgoing.written = std::move(waiter);
        // With holdsTurn the remainder goes to the front and starts the writer; senders that
        // queued meanwhile saw writing_ set and wait behind it.
        enqueue(std::move(outgoing), holdsTurn);
    };
    co_await suspend<bool>(park);
}

void TcpLink::sendAndForget(protocol::Bytes message) {
    // An oversized message is dropped silently, since nobody is told how this kind of send went.
    if (message.size() > protocol::FrameCodec::maxPayloadLength) return;
    enqueue(Outgoing{FramedMessage(std::move(message)), {}}, false);
}

boost::system::error_code TcpLink::writeNow(FramedMessage& message) {
    while (!message.done()) {
        const auto pieces = message.remaining();
        iovec vectors[2];
        msghdr header{};
        for (std::size_t i = 0; i < pieces.size(); ++i)
            vectors[i] = {const_cast<void*>(pieces[i].data()), pieces[i].size()};
        header.msg_iov = vectors;
        header.msg_iovlen = pieces.size();
        // MSG_DONTWAIT keeps a caller on any thread from blocking; MSG_NOSIGNAL turns a broken
        // connection into EPIPE instead of SIGPIPE.
        const ssize_t n = ::sendmsg(fd_, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full send buffer is not an error: the caller sees done() false and hands the rest
            // to the strand's writer.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return {errno, boost::system::system_category()};
        }
        message.advance(static_cast<std::size_t>(n));
    }
    return {};
}

void TcpLink::enqueue(Outgoing outgoing, bool holdsTurn) {
    {
        std::lock_guard guard(lock_);
        if (holdsTurn) {
            queue_.push_front(std::move(outgoing));
        } else {
            queue_.push_back(std::move(outgoing));
            if (writing_) return;
            writing_ = true;
        }
    }
    // Posted, never run here: the sender may be inside its own suspension.
    asio::post(strand_, [self = shared_from_this()] {
        asio::co_spawn(self->strand_, writeQueued(self), asio::detached);
    });
}

asio::awaitable<void> TcpLink::writeQueued(std::shared_ptr<TcpLink> self) {
    std::vector<Outgoing> batch;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        batch.clear();
        {
            std::lock_guard guard(self->lock_);
            // The queue is taken under lock_ so senders can keep appending while this batch is
            // written.
            while (!self->queue_.empty() && batch.size() < kMessagesPerWrite) {
                batch.push_back(std::move(self->queue_.front()));
                self->queue_.pop_front();
            }
            // writing_ is cleared under the same lock as the empty check, so a concurrent enqueue
            // either lands in this writer's next batch or starts a new one.
            if (batch.empty()) {
                self->writing_ = false;
                co_return;
            }
        }
        buffers.clear();
        for (const auto& outgoing : batch) {
            for (const auto& piece : outgoing.message.remaining()) buffers.push_back(piece);
        }
        boost::system::error_code ec;
        // After cancel() the messages are failed without a write, so each sender still wakes.
        if (self->cancelled_ || !self->socket_.is_open()) {
            ec = asio::error::not_connected;
        } else {
            auto [writeError, written] =
                co_await asio::async_write(self->socket_, buffers, kAsTuple);
            ec = writeError;
        }
        // async_write writes every buffer or fails, so all messages of a batch share one outcome.
        for (auto& outgoing : batch) {
            if (ec) {
                outgoing.written.fail(
                    std::make_exception_ptr(SDKError::connectionFailed(ec.message())));
            } else {
                outgoing.written.resume(true);
            }
        }
    }
}

void TcpLink::cancel() {
    // Only the first call does anything; later calls from any thread return at once.
    if (cancelled_.exchange(true)) return;
    {
        // The shutdown wakes a pending read at once from this thread; the close follows on the
        // strand. No sender writes on the descriptor after this.
        std::lock_guard guard(lock_);
        // The shutdown wakes a pending read now; setting fd_ to -1 under lock_ keeps the send fast
        // path off the descriptor before it is closed.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        fd_ = -1;
    }
    asio::dispatch(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->resolver_.cancel();
        self->timer_.cancel();
        self->socket_.close(ignored);
    });
}

}  // namespace harrowlin::sdk::detail
