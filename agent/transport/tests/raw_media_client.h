#pragma once

// A small media-channel client for tests: a blocking loopback socket that writes the bytes the
// test gives, byte for byte, and reads media frame records with a time-out on every read.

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
#include <vector>

#include "harrowlin/protocol/framing.h"
#include "harrowlin/protocol/media_frame.h"

namespace harrowlin::testing {

class RawMediaClient {
public:
    // Connects to 127.0.0.1:port; receiveBuffer, when given, is set before connecting so that a
    // test can make a viewer whose socket fills quickly. Throws when the connection is refused.
    explicit RawMediaClient(std::uint16_t port, std::optional<int> receiveBuffer = std::nullopt) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        if (receiveBuffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receiveBuffer, sizeof(int));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "connect");
        }
    }
    RawMediaClient(const RawMediaClient&) = delete;
    RawMediaClient& operator=(const RawMediaClient&) = delete;
    ~RawMediaClient() { ::close(fd_); }

    void writeRaw(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

    void sendTicket(const std::string& ticket) {
        writeRaw(protocol::FrameCodec::encode(
            std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size())));
    }

    // Ends the client's sending side; the agent sees the end of the stream.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // The next record; nothing when the agent closed the connection. Throws on time-out.
    std::optional<protocol::MediaFrame> receiveFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ready_.empty()) {
            std::uint8_t buffer[65536];
            const ssize_t n = readSome(buffer, sizeof buffer, remaining(deadline));
            if (n == 0) return std::nullopt;
            for (auto& frame : decoder_.push({buffer, static_cast<std::size_t>(n)})) {
                ready_.push_back(std::move(frame));
            }
        }
        auto first = std::move(ready_.front());
        ready_.pop_front();
        return first;
    }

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

private:
    static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    }

    // Bytes read (0 at the end of the stream or a reset); throws on time-out.
    ssize_t readSome(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 0) {
            throw std::runtime_error("nothing from the agent in time");
        }
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n < 0) {
            if (errno == ECONNRESET) return 0;
            throw std::system_error(errno, std::generic_category(), "recv");
        }
        return n;
    }

    int fd_ = -1;
    protocol::MediaFrameDecoder decoder_;
    std::deque<protocol::MediaFrame> ready_;
};

}  // namespace harrowlin::testing
