#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "harrowlin/net/outgoing_frame.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/net/waiter.h"
#include "harrowlin/net/write_queue.h"
#include "harrowlin/protocol/bytes.h"
#include "harrowlin/sdk/async_queue.h"

namespace harrowlin::sdk::detail {

using tcp = asio::ip::tcp;

// One TCP connection of the SDK and the attempt that makes it. Its state lives on a strand: the
// owner reads there, and sends from any thread hand their message to the strand, where one write
// at a time takes up to 16 queued messages, in order. A sender already on the strand, with
// nothing queued, writes what the socket takes at once.
class TCPConnection : public std::enable_shared_from_this<TCPConnection> {
  public:
    // On executor itself when it is a strand (the owner's, whose state lives there too), else on
    // a strand of it.
    explicit TCPConnection(const asio::any_io_executor& executor);

    asio::strand<asio::any_io_executor>& strand() { return strand_; }
    // Only on the strand.
    tcp::socket& socket() {
        assertOnStrand(strand_);
        return socket_;
    }

    // Resolves host and connects to the first address that answers, within timeout.
    // Throws SDKError: connectionFailed("invalid port 0"), connectionFailed(<error text>),
    // connectionFailed("<what> timed out after <whole seconds>s"), or disconnected when cancel()
    // comes first. A failed or timed-out attempt leaves the link cancelled.
    asio::awaitable<void> open(std::string host, std::uint16_t port,
                               std::chrono::milliseconds timeout, std::string what);

    // Queues the message behind its 4-byte length and waits until it is written; throws
    // SDKError::connectionFailed(<error text>) when the write fails. A cancelled send stops
    // waiting; the message still goes out whole.
    asio::awaitable<void> send(protocol::Bytes message);
    // Queues the message behind its length; nobody learns how the write went.
    void sendAndForget(protocol::Bytes message);

    // Ends the attempt or the connection from any thread: a pending read ends once the strand
    // runs the close, and queued writes fail.
    void cancel();

  private:
    // One message on its way out and its sender, who waits until it is written (none for
    // sendAndForget). A message dropped unwritten, when writing has ended, fails its sender.
    struct Outgoing {
        Outgoing(net::OutgoingFrame frame, net::Waiter<bool> written)
            : frame(std::move(frame)), written(std::move(written)) {}
        Outgoing(Outgoing&&) = default;
        Outgoing& operator=(Outgoing&&) = delete;
        ~Outgoing();

        std::size_t size() const { return frame.size(); }

        net::OutgoingFrame frame;
        net::Waiter<bool> written;
    };
    // On the strand: queue outgoing, failing its sender when writing has ended.
    void enqueue(Outgoing outgoing);
    // On the strand: one write of the gathered messages.
    void write(std::span<Outgoing> batch);
    void wrote(const boost::system::error_code& ec);
    void closeOnStrand();

    asio::strand<asio::any_io_executor> strand_;
    // Set by cancel() from any thread, so that an open() that already connected still reports it.
    std::atomic<bool> cancelRequested_ = false;
    // On the strand only, as everything below.
    tcp::socket socket_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    bool cancelled_ = false;  // closed for good
    net::WriteQueue<Outgoing> queue_;
    std::vector<asio::const_buffer> buffers_;  // of the write in flight
};

// "<whole seconds>" of a time-out text: the seconds truncated toward zero.
std::string wholeSeconds(std::chrono::milliseconds timeout);

// Checks a connect time-out; std::invalid_argument for a negative one.
void checkTimeout(std::chrono::milliseconds timeout);

}  // namespace harrowlin::sdk::detail
