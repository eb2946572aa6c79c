#pragma once

// A deliberately small control-channel client for tests: a blocking socket that writes frames
// byte for byte as the test says and reads whatever comes back, with a time-out on every read.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/protocol/pairing_secret.h"

namespace harrowlin::testing {

class RawControlClient {
public:
    // Connects to 127.0.0.1:port; throws when the connection is refused.
    explicit RawControlClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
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
    RawControlClient(const RawControlClient&) = delete;
    RawControlClient& operator=(const RawControlClient&) = delete;
    ~RawControlClient() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Writes bytes exactly as given.
    void writeRaw(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) throw std::system_error(errno, std::generic_category(), "send");
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

    static protocol::Bytes frame(const protocol::Envelope& envelope) {
        return protocol::FrameCodec::encode(protocol::encodeEnvelope(envelope));
    }

    // Sends the request and returns its id.
    protocol::MessageID send(protocol::Payload payload) {
        auto envelope = protocol::Envelope::request(std::move(payload));
        writeRaw(frame(envelope));
        return envelope.id;
    }

    // The next envelope the agent sends; throws when none arrives in time or the connection ends.
    protocol::Envelope receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto payload = receiveFrame(timeout);
        if (!payload) throw std::runtime_error("the agent closed the connection");
        return protocol::decodeEnvelope(*payload);
    }

    // The reply to a request, skipping pushed envelopes (kept for pushed()).
    protocol::Envelope replyTo(const protocol::MessageID& id,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto envelope = receive(remaining(deadline));
            if (envelope.correlationID == id) return envelope;
            pushed_.push_back(std::move(envelope));
        }
    }

    // Sends and waits for the reply.
    protocol::Envelope request(protocol::Payload payload) { return replyTo(send(std::move(payload))); }

    // Runs the challenge with the secret; returns the reply to "auth.complete".
    protocol::Envelope authenticate(const protocol::PairingSecret& secret) {
        auto challenge = request(protocol::Payload::authBegin({"test-device"}));
        const auto& nonce = challenge.payload.get<protocol::AuthChallenge>().nonce;
        return request(protocol::Payload::authComplete({protocol::AuthCrypto::mac(secret.data, nonce)}));
    }

    // Envelopes skipped by replyTo(), in arrival order.
    std::vector<protocol::Envelope>& pushed() { return pushed_; }

    // The next frame's payload; nothing when the agent closed the connection. Throws on time-out.
    std::optional<protocol::Bytes> receiveFrame(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!ready_.empty()) {
                auto first = std::move(ready_.front());
                ready_.erase(ready_.begin());
                return first;
            }
            std::uint8_t buffer[65536];
            const ssize_t n = readSome(buffer, sizeof buffer, remaining(deadline));
            if (n == 0) return std::nullopt;
            for (auto& f : decoder_.push({buffer, static_cast<std::size_t>(n)})) {
                ready_.push_back(std::move(f));
            }
        }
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

    int fd() const { return fd_; }

private:
    static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    // Bytes read (0 at end of stream or reset); throws on time-out.
    ssize_t readSome(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready == 0) throw std::runtime_error("nothing from the agent in time");
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n < 0) {
            if (errno == ECONNRESET) return 0;
            throw std::system_error(errno, std::generic_category(), "recv");
        }
        return n;
    }

    int fd_ = -1;
    protocol::FrameDecoder decoder_;
    std::vector<protocol::Bytes> ready_;
    std::vector<protocol::Envelope> pushed_;
};

}  // namespace harrowlin::testing
