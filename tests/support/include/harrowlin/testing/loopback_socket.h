#pragma once

// The socket under the raw test clients: a blocking connection to the agent on 127.0.0.1 that
// writes bytes exactly as the test gives them and reads with a time-out on every read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>

#include "harrowlin/core/posix_file.h"

namespace harrowlin::testing {

class LoopbackSocket {
  public:
    // Connects to 127.0.0.1:port; receiveBuffer, when given, is set before connecting so that a
    // test can make a peer whose socket fills quickly. source, when given, is the loopback address
    // (127.x.y.z) the connection comes from, so that a test can play several hosts. Throws when
    // the connection is refused.
    explicit LoopbackSocket(std::uint16_t port, std::optional<int> receiveBuffer = std::nullopt,
                            const char* source = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (!fd_) throw std::system_error(errno, std::generic_category(), "socket");
        if (receiveBuffer)
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof(int));
        if (source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &local.sin_addr);
            if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                throw std::system_error(errno, std::generic_category(), "bind");
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::system_error(errno, std::generic_category(), "connect");
        }
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    void close() { fd_.reset(); }

    // Writes the bytes exactly as given.
    void writeRaw(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

    // Ends the sending side; the agent sees the end of the stream.
    void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

    // Whether the agent closes the connection within the time-out (anything it sends first is
    // read and dropped).
    bool closedByAgent(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buffer[65536];
        try {
            while (readSome(buffer, sizeof buffer, remaining(deadline)) > 0) {
            }
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    int fd() const { return fd_.get(); }

  protected:
    static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    }

    // The next item `decoder` cuts from the stream (a frame, a media record), reading as much as it
    // takes; nothing when the agent closed the connection. Throws on time-out. Items decoded from
    // the same read wait in `ready`.
    template <class Decoder, class Item>
    std::optional<Item> receiveDecoded(Decoder& decoder, std::deque<Item>& ready,
                                       std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ready.empty()) {
            std::uint8_t buffer[65536];
            const ssize_t n = readSome(buffer, sizeof buffer, remaining(deadline));
            if (n == 0) return std::nullopt;
            for (auto& item : decoder.push({buffer, static_cast<std::size_t>(n)})) {
                ready.push_back(std::move(item));
            }
        }
        auto first = std::move(ready.front());
        ready.pop_front();
        return first;
    }

    // Bytes read (0 at the end of the stream or a reset); throws on time-out.
    ssize_t readSome(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 0) {
            throw std::runtime_error("nothing from the agent in time");
        }
        const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
        if (n < 0) {
            if (errno == ECONNRESET) return 0;
            throw std::system_error(errno, std::generic_category(), "recv");
        }
        return n;
    }

  private:
    agent::UniqueFd fd_;
};

}  // namespace harrowlin::testing
