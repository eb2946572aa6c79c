/*
 * Tests unsentBytes on a loopback TCP pair: it is zero on a fresh socket, above zero once the
 * sender's writes pile up behind a peer that reads nothing, smaller once the peer reads, and zero
 * again after the sender closes.
 */
#include "harrowlin/net/unsent_bytes.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace harrowlin::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(UnsentBytesTest, CountsWhatThePeerHasNotTaken) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket sender(io);
    sender.connect(acceptor.local_endpoint());
    tcp::socket receiver = acceptor.accept();
    EXPECT_EQ(unsentBytes(sender), 0u);

    // A peer that reads nothing: once its receive buffer is full, what follows stays with the
    // sender.
    sender.non_blocking(true);
    const std::vector<char> chunk(64 * 1024, 'x');
    boost::system::error_code ec;
    while (!ec) sender.write_some(asio::buffer(chunk), ec);
    // Non-blocking writes stop at the first error; with both kernel buffers full that error is
    // would_block.
    ASSERT_EQ(ec, asio::error::would_block);
    const std::size_t held = unsentBytes(sender);
    EXPECT_GT(held, 0u);

    // Taken by the peer: it shrinks.
    std::vector<char> sink(1024 * 1024);
    receiver.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reads without blocking and sleeps a millisecond when nothing is ready, until the count drops
    // below held; the deadline keeps a count that never moves from hanging the test.
    while (unsentBytes(sender) >= held && std::chrono::steady_clock::now() < deadline) {
        receiver.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(unsentBytes(sender), held);

    sender.close();
    EXPECT_EQ(unsentBytes(sender), 0u);
}

}  // namespace
}  // namespace harrowlin::net
