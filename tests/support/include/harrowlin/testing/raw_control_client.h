#pragma once

// A deliberately small control-channel client for tests: writes frames (or any bytes) as the test
// says and reads the envelopes that come back.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/testing/loopback_socket.h"

namespace harrowlin::testing {

class RawControlClient : public LoopbackSocket {
  public:
    using LoopbackSocket::LoopbackSocket;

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
    protocol::Envelope request(protocol::Payload payload,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return replyTo(send(std::move(payload)), timeout);
    }

    // Runs the challenge with the secret; returns the reply to "auth.complete".
    protocol::Envelope authenticate(const protocol::PairingSecret& secret) {
        auto challenge = request(protocol::Payload::authBegin({"test-device"}));
        const auto& nonce = challenge.payload.get<protocol::AuthChallenge>().nonce;
        return request(
            protocol::Payload::authComplete({protocol::AuthCrypto::mac(secret.data, nonce)}));
    }

    // Envelopes skipped by replyTo(), in arrival order.
    std::vector<protocol::Envelope>& pushed() { return pushed_; }

    // The next frame's payload; nothing when the agent closed the connection. Throws on time-out.
    std::optional<protocol::Bytes> receiveFrame(std::chrono::milliseconds timeout) {
        return receiveDecoded(decoder_, ready_, timeout);
    }

  private:
    protocol::FrameDecoder decoder_;
    std::deque<protocol::Bytes> ready_;
    std::vector<protocol::Envelope> pushed_;
};

}  // namespace harrowlin::testing
