#pragma once

// Loopback ports for tests that start servers: a listener that holds a port, a pair of ports that
// are free just now, and whether a port accepts connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "loopback_socket.h"

namespace harrowlin::testing {

inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket listening on 127.0.0.1:port (0: any free port), closed with the object.
class LoopbackListener {
  public:
    explicit LoopbackListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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

// A port P below 65535 such that P and P + 1 are both free on loopback just now.
inline std::uint16_t freePortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        LoopbackListener control(0);
        if (!control.listening() || control.port() == 65535) continue;
        LoopbackListener media(static_cast<std::uint16_t>(control.port() + 1));
        if (media.listening()) return control.port();
    }
    throw std::runtime_error("no free pair of loopback ports");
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
