/*
 * Runs the per-connection challenge-response handshake. authBegin gets a fresh random nonce,
 * authComplete is checked against that nonce, and success marks the connection authenticated.
 * answer replies only to the messages it owns; nullopt tells the caller to route the message
 * elsewhere.
 */
#include "harrowlin/session/connection_authentication.h"

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/router/agent_errors.h"

namespace harrowlin::agent {

namespace errors = agent_errors;
using protocol::Envelope;
using protocol::MessageType;
using protocol::Payload;

namespace {

constexpr std::size_t kNonceByteCount = 32;

}  // namespace

ConnectionAuthentication::ConnectionAuthentication(std::optional<Authenticator> authenticator,
                                                   std::string peer)
    : authenticator_(std::move(authenticator)),
      peer_(std::move(peer)),
      authenticated_(!authenticator_) {}

std::optional<Envelope> ConnectionAuthentication::answer(const Envelope& envelope) {
    const protocol::MessageID& id = envelope.id;
    switch (envelope.payload.messageType()) {
        case MessageType::authBegin:
            // Each authBegin replaces the stored nonce, so only the latest challenge can be
            // answered.
            nonce_ = protocol::AuthCrypto::randomNonce(kNonceByteCount);
            return Envelope::response(id, Payload::authChallenge({*nonce_}));
        case MessageType::authComplete: {
            // Without an authenticator or an earlier authBegin there is no nonce to check the MAC
            // against.
            if (!authenticator_ || !nonce_) {
                return Envelope::response(id, Payload::error(errors::noChallengeIssued()));
            }
            const auto& mac = envelope.payload.get<protocol::AuthComplete>().mac;
            if (!authenticator_->verify(*nonce_, mac)) {
                log_.info("authentication failed from " + peer_);
                return Envelope::response(id, Payload::error(errors::invalidCredentials()));
            }
            authenticated_ = true;
            log_.info("client authenticated from " + peer_);
            return Envelope::response(id, Payload::ack({}));
        }
        // Events that only the agent sends are refused when a client sends them.
        case MessageType::terminalOpened:
        case MessageType::terminalOutput:
        case MessageType::terminalExit:
        case MessageType::mediaTicketResult:
            return Envelope::response(id, Payload::error(errors::serverOnlyEvent()));
        default:
            return std::nullopt;
    }
}

}  // namespace harrowlin::agent
