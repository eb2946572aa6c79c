#pragma once

// Links to a relay opened by hand on plain sockets, for tests that decide how fast a peer reads
// and exactly what it sends.

#include <sys/socket.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/websocket_frame.h"

namespace harrowlin::relay::testing {

// A link opened by hand on a plain socket with a small receive buffer, so that the test decides
// how fast it reads and what it sends, from the given local address. Returns the bytes that came
// after the upgrade's answer.
inline std::size_t openRawLink(boost::asio::ip::tcp::socket& client, std::uint16_t port,
                               const std::string& target, const std::string& from = "127.0.0.1") {
    namespace asio = boost::asio;
    client.open(asio::ip::tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    client.bind({asio::ip::make_address(from), 0});
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(client, asio::buffer("GET " + target +
                                     " HTTP/1.1\r\nHost: relay\r\n"
                                     "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"));
    asio::streambuf response;
    const std::size_t headerBytes = asio::read_until(client, response, "\r\n\r\n");
    const std::string text(asio::buffers_begin(response.data()),
                           asio::buffers_end(response.data()));
    if (text.find(" 101 ") == std::string::npos) throw std::runtime_error("not upgraded: " + text);
    return response.size() - headerBytes;
}

// Sends what the system takes of `bytes` without blocking, again and again, until `enough`
// holds; false when it does not within the time-out.
template <class Enough>
bool sendUntil(int socket, const std::string& bytes, Enough enough) {
    std::size_t sent = 0;
    return harrowlin::testing::waitUntil(
        [&] {
            while (sent < bytes.size()) {
                const auto n = ::send(socket, bytes.data() + sent, bytes.size() - sent,
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            return enough();
        },
        std::chrono::seconds(30));
}

}  // namespace harrowlin::relay::testing
