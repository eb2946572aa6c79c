#pragma once

// Loopback ports for tests that start servers: a listener that holds a port, a pair of ports held
// for a server to take, and whether a port accepts connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "harrowlin/testing/loopback_socket.h"

namespace harrowlin::testing {

inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket listening on 127.0.0.1:port (0: any free port), closed with the object. It asks
// for address reuse, so that it can also listen on a port of a HeldPortPair.
class LoopbackListener {
  public:
    explicit LoopbackListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopbackAddress(port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            close();
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Whether the port was free and is now held.
    bool listening() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Ports P and P + 1 (P below 65535) on 127.0.0.1, bound but not listened on for the object's
// life: no other process is given them meanwhile and connections to them are refused, yet a
// server that asks for address reuse (as the agent's do) can listen on them. So a test's server
// finds them free however many tests run at once, and a test sees its own server there or nobody.
class HeldPortPair {
  public:
    HeldPortPair() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (hold(first_, 0) && port_ != 65535 &&
                hold(second_, static_cast<std::uint16_t>(port_ + 1)))
                return;
            release();
        }
        throw std::runtime_error("no free pair of loopback ports");
    }
    ~HeldPortPair() { release(); }
    HeldPortPair(const HeldPortPair&) = delete;
    HeldPortPair& operator=(const HeldPortPair&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    // Binds without address reuse, so that the port is taken by nobody else at all; the reuse is
    // allowed afterwards, for the server.
    bool hold(int& fd, std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not for child processes
        sockaddr_in address = loopbackAddress(port);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (port == 0) port_ = ntohs(address.sin_port);
        return true;
    }
    void release() {
        for (int* fd : {&first_, &second_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    int first_ = -1;
    int second_ = -1;
    std::uint16_t port_ = 0;
};

// A port P below 65535 such that P and P + 1 are both free on loopback just now.
inline std::uint16_t freePortPair() {
    return HeldPortPair().port();
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool acceptsConnections(std::uint16_t port) {
    try {
        LoopbackSocket socket(port);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace harrowlin::testing
