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

#include "harrowlin/core/posix_file.h"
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
    explicit LoopbackListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int on = 1;
        if (fd_) ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = loopbackAddress(port);
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 4) != 0) {
            close();
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }

    // Whether the port was free and is now held.
    bool listening() const { return static_cast<bool>(fd_); }
    std::uint16_t port() const { return port_; }

    void close() { fd_.reset(); }

  private:
    agent::UniqueFd fd_;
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

    std::uint16_t port() const { return port_; }

  private:
    // Binds without address reuse, so that the port is taken by nobody else at all; the reuse is
    // allowed afterwards, for the server.
    bool hold(agent::UniqueFd& fd, std::uint16_t port) {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // not for child processes
        sockaddr_in address = loopbackAddress(port);
        socklen_t length = sizeof address;
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (port == 0) port_ = ntohs(address.sin_port);
        return true;
    }
    void release() {
        first_.reset();
        second_.reset();
    }

    agent::UniqueFd first_;
    agent::UniqueFd second_;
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
