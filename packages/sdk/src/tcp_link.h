#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/sdk/async_queue.h"

namespace harrowlin::sdk::detail {

using tcp = asio::ip::tcp;

// One message on its way out: its 4-byte big-endian length beside it (so that the payload is
// written from where it lies), and how many bytes of the two have gone out. Every partial write
// is counted here and only here.
class FramedMessage {
  public:
    explicit FramedMessage(protocol::Bytes payload);

    std::size_t size() const { return header_.size() + payload_.size(); }
    std::size_t sent() const { return sent_; }
    bool done() const { return sent_ == size(); }
    // Records n more bytes as written; n is at most what remains.
    void advance(std::size_t n);
    // What remains to be written, in order: up to two pieces.
    std::vector<asio::const_buffer> remaining() const;

  private:
    std::array<std::uint8_t, 4> header_{};
    protocol::Bytes payload_;
    std::size_t sent_ = 0;
};

// One TCP connection of the SDK and the attempt that makes it, on a strand of its own. The owner
// reads on the strand; sends queue from any thread and go out in order, several per write.
class TcpLink : public std::enable_shared_from_this<TcpLink> {
  public:
    explicit TcpLink(const asio::any_io_executor& executor);

    asio::strand<asio::any_io_executor>& strand() { return strand_; }
    // Only on the strand.
    tcp::socket& socket() { return socket_; }

    // Resolves host and connects to the first address that answers, within timeout seconds.
    // Throws SDKError: connectionFailed("invalid port 0"), connectionFailed(<error text>),
    // connectionFailed("<what> timed out after <whole seconds>s"), or disconnected when cancel()
    // comes first. A failed or timed-out attempt leaves the link cancelled.
    asio::awaitable<void> open(std::string host, std::uint16_t port, double timeout,
                               std::string what);

    // Queues the message behind its 4-byte length and waits until it is written; throws
    // SDKError::connectionFailed(<error text>) when the write fails.
    asio::awaitable<void> send(protocol::Bytes message);
    // Queues the message behind its length; nobody learns how the write went.
    void sendAndForget(protocol::Bytes message);

    // Ends the attempt or the connection from any thread: a pending read ends at once.
    void cancel();
    bool cancelled() const { return cancelled_; }

  private:
    struct Outgoing {
        FramedMessage message;
        Waiter<bool> written;
    };

    // Queues outgoing (at the front when this sender holds the writer's turn) and starts the writer
    // if nobody writes.
    void enqueue(Outgoing outgoing, bool holdsTurn);
    // Writes what the socket takes now without waiting; under lock_. Returns the error, if any.
    boost::system::error_code writeNow(FramedMessage& message);
    static asio::awaitable<void> writeQueued(std::shared_ptr<TcpLink> self);

    asio::strand<asio::any_io_executor> strand_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::atomic<bool> cancelled_ = false;

    std::mutex lock_;  // guards the fields below
    int fd_ = -1;      // the connected socket's, for writes and cancel() from other threads
    std::deque<Outgoing> queue_;
    bool writing_ =
        false;  // a writer (the strand's, or a sender finishing a partial write) owns the socket
};

// "<whole seconds>" of a time-out text: the seconds truncated toward zero.
std::string wholeSeconds(double seconds);

// Checks a connect time-out given in seconds; std::invalid_argument for a negative or non-finite
// one.
void checkTimeout(double seconds);

}  // namespace harrowlin::sdk::detail
