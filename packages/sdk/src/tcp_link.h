#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "harrowlin/protocol/bytes.h"
#include "harrowlin/sdk/async_queue.h"

namespace harrowlin::sdk::detail {

using tcp = asio::ip::tcp;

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
    asio::awaitable<void> open(std::string host, std::uint16_t port, double timeout, std::string what);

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
        std::array<std::uint8_t, 4> header{};
        protocol::Bytes payload;
        Waiter<bool> written;
    };

    void enqueue(Outgoing outgoing);
    static asio::awaitable<void> writeQueued(std::shared_ptr<TcpLink> self);

    asio::strand<asio::any_io_executor> strand_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    std::atomic<bool> cancelled_ = false;
    std::atomic<int> fd_ = -1;  // of the connected socket, for cancel() from other threads

    std::mutex lock_;  // guards queue_ and writing_
    std::deque<Outgoing> queue_;
    bool writing_ = false;
};

// "<whole seconds>" of a time-out text: the seconds truncated toward zero.
std::string wholeSeconds(double seconds);

// Checks a connect time-out given in seconds; std::invalid_argument for a negative or non-finite one.
void checkTimeout(double seconds);

}  // namespace harrowlin::sdk::detail
