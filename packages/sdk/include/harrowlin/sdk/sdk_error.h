#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "harrowlin/protocol/basic_messages.h"
#include "harrowlin/protocol/message_type.h"

namespace harrowlin::sdk {

// The error of every SDK operation. A value with one of five cases and that case's payload; what()
// is only a readable rendering of the payload.
class SDKError : public std::runtime_error {
  public:
    enum class Case {
        connectionFailed,    // the transport could not be opened or a send failed; text()
        agent,               // the agent answered "error"; protocolError()
        unexpectedResponse,  // the agent answered with another kind; receivedType()
        notConnected,        // there is no open transport to use
        disconnected,        // the transport ended or was closed while the operation waited
    };

    static SDKError connectionFailed(std::string text);
    // A relay answered the link's upgrade with an HTTP status (403 for a bad token, 409 for a busy
    // room, 404 for an unknown path): connectionFailed with that status and the relay's reason.
    static SDKError relayRefused(int httpStatus, std::string reason);
    static SDKError agent(protocol::ProtocolError error);
    static SDKError unexpectedResponse(protocol::MessageType received);
    static SDKError notConnected();
    static SDKError disconnected();

    Case kind() const { return kind_; }
    // The payload of connectionFailed; empty for the other cases.
    const std::string& text() const { return text_; }
    // The HTTP status of a relay's refusal (relayRefused); 0 otherwise.
    int httpStatus() const { return httpStatus_; }
    // The payload of agent; empty for the other cases.
    const protocol::ProtocolError& protocolError() const { return protocolError_; }
    // The payload of unexpectedResponse; absent for the other cases.
    std::optional<protocol::MessageType> receivedType() const { return receivedType_; }

  private:
    SDKError(Case kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}

    Case kind_;
    std::string text_;
    int httpStatus_ = 0;
    protocol::ProtocolError protocolError_;
    std::optional<protocol::MessageType> receivedType_;
};

}  // namespace harrowlin::sdk
