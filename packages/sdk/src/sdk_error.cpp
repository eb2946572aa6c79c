/*
 * Builds an SDKError for each case, each with a readable message and the detail that case carries:
 * the bare text, the HTTP status, the protocol error or the received message type.
 */
#include "harrowlin/sdk/sdk_error.h"

namespace harrowlin::sdk {

SDKError SDKError::connectionFailed(std::string text) {
    SDKError error(Case::connectionFailed, "connection failed: " + text);
    // text_ keeps the text without the "connection failed: " prefix.
    error.text_ = std::move(text);
    return error;
}

// A connectionFailed error that also keeps the status. Example: (403, "bad token") gives
// "connection failed: relay refused the link (HTTP 403): bad token", with httpStatus_ set to 403.
SDKError SDKError::relayRefused(int httpStatus, std::string reason) {
    auto error = connectionFailed("relay refused the link (HTTP " + std::to_string(httpStatus) +
                                  "): " + reason);
    error.httpStatus_ = httpStatus;
    return error;
}

SDKError SDKError::agent(protocol::ProtocolError protocolError) {
    SDKError error(Case::agent, "agent error " + protocolError.code + ": " + protocolError.message);
    error.protocolError_ = std::move(protocolError);
    return error;
}

SDKError SDKError::unexpectedResponse(protocol::MessageType received) {
    SDKError error(Case::unexpectedResponse,
                   "unexpected response " + std::string(protocol::rawValue(received)));
    error.receivedType_ = received;
    return error;
}

SDKError SDKError::notConnected() {
    return SDKError(Case::notConnected, "not connected");
}

SDKError SDKError::disconnected() {
    return SDKError(Case::disconnected, "disconnected");
}

}  // namespace harrowlin::sdk
