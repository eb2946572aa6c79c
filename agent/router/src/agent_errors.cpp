#include "harrowlin/router/agent_errors.h"

namespace harrowlin::agent::agent_errors {

protocol::ProtocolError decodeFailed(std::string_view description) {
    return {"bad_request", "decode failed: " + std::string(description)};
}

protocol::ProtocolError frameDecodeFailed() {
    return {"bad_request", "decode failed"};
}

protocol::ProtocolError authenticationRequired() {
    return {"unauthorized", "authentication required"};
}

protocol::ProtocolError noChallengeIssued() {
    return {"unauthorized", "no challenge issued"};
}

protocol::ProtocolError invalidCredentials() {
    return {"unauthorized", "invalid credentials"};
}

protocol::ProtocolError mediaChannelNotAvailable() {
    return {"unavailable", "media channel not available"};
}

protocol::ProtocolError streamControllerNotConfigured() {
    return {"unsupported", "screen streaming controller not configured"};
}

protocol::ProtocolError singleFrameNotSupported() {
    return {"unsupported", "single-frame mode not supported; use startStream"};
}

protocol::ProtocolError serverOnlyEvent() {
    return {"unexpected_message", "server-only event"};
}

protocol::ProtocolError responseTypePayload(protocol::MessageType type) {
    return {"unexpected_message",
            "agent received a response-type payload: " + std::string(protocol::rawValue(type))};
}

protocol::ProtocolError internal(std::string description) {
    return {"internal", std::move(description)};
}

}  // namespace harrowlin::agent::agent_errors
