#pragma once

// A scripted agent for the SDK's tests: a loopback listener whose test drives one accepted
// connection by hand, byte for byte, with a time-out on every read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/framing.h"

namespace harrowlin::sdk::testing {

using namespace std::chrono_literals;

class ScriptedPeer {
  public:
    // Listens on 127.0.0.1 at a port the system chooses; backlog as listen(2) takes it.
    explicit ScriptedPeer(int backlog = 4) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, backlog) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::system_error(errno, std::generic_category(), "listen");
        port_ = ntohs(address.sin_port);
    }
    ~ScriptedPeer() {
        closeConnection();
        ::close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }

    // Takes the next connection; throws when none comes in time.
    void accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        wait(listener_, timeout, "no connection");
        closeConnection();
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_ < 0) throw std::system_error(errno, std::generic_category(), "accept");
        decoder_ = protocol::FrameDecoder();
        frames_.clear();
    }

    // The next framed message from the client; nothing when it closed the connection.
    std::optional<protocol::Bytes> readFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        while (frames_.empty()) {
            const auto chunk = readSome(timeout);
            if (chunk.empty()) return std::nullopt;
            for (auto& frame : decoder_.push(chunk)) frames_.push_back(std::move(frame));
        }
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

    // The next message decoded as an envelope; throws when the connection ended.
    protocol::Envelope readEnvelope(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto frame = readFrame(timeout);
        if (!frame) throw std::runtime_error("the client closed the connection");
        return protocol::decodeEnvelope(*frame);
    }

    // Up to 64 KiB as they come; empty at the end of the stream.
    protocol::Bytes readSome(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        wait(connection_, timeout, "nothing from the client");
        protocol::Bytes buffer(65536);
        const ssize_t n = ::recv(connection_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

    void writeRaw(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

    // Writes as much of bytes as the client takes until it has taken nothing for `stall`; returns
    // how much that was. A client that stops reading holds the rest back.
    std::size_t writeUntilStalled(
        std::span<const std::uint8_t> bytes,
        std::chrono::milliseconds stall = std::chrono::milliseconds(500)) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::send(connection_, bytes.data() + written, bytes.size() - written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                throw std::system_error(errno, std::generic_category(), "send");
            pollfd p{connection_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
        }
        return written;
    }

    static protocol::Bytes frame(const protocol::Envelope& envelope) {
        return protocol::FrameCodec::encode(protocol::encodeEnvelope(envelope));
    }

    // Answers request with payload.
    void reply(const protocol::Envelope& request, protocol::Payload payload) {
        writeRaw(frame(protocol::Envelope::response(request.id, std::move(payload))));
    }

    // Pushes an envelope without correlation.
    void push(protocol::Payload payload) {
        writeRaw(frame(protocol::Envelope{protocol::AgentProtocolVersion::current,
                                          protocol::MessageID::generate(), std::nullopt,
                                          std::move(payload)}));
    }

    void closeConnection() {
        if (connection_ >= 0) ::close(connection_);
        connection_ = -1;
    }

  private:
    static void wait(int fd, std::chrono::milliseconds timeout, const char* what) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) throw std::runtime_error(what);
    }

    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
    protocol::FrameDecoder decoder_;
    std::deque<protocol::Bytes> frames_;
};

// A listener whose accept queue is full: further connection attempts are left unanswered, as if
// the host never completed the handshake.
class UnansweringListener {
  public:
    UnansweringListener() : peer_(0) {
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(peer_.port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        // Full once a filler's handshake is done and it waits in the queue.
        std::vector<pollfd> polled;
        for (int fd : fillers_) polled.push_back({fd, POLLOUT, 0});
        while (::poll(polled.data(), polled.size(), 5000) < 0 && errno == EINTR) {
        }
    }
    ~UnansweringListener() {
        for (int fd : fillers_) ::close(fd);
    }
    std::uint16_t port() const { return peer_.port(); }

  private:
    ScriptedPeer peer_;
    std::vector<int> fillers_;
};

// A port on 127.0.0.1 that is bound but not listened on: connections to it are refused.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace harrowlin::sdk::testing
