#include "harrowlin/sdk/sdk_error.h"

#include <boost/url/parse.hpp>

namespace harrowlin::sdk {

SDKError SDKError::connectionFailed(std::string text) {
    SDKError error(Case::connectionFailed, "connection failed: " + text);
    error.text_ = std::move(text);
    return error;
}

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

std::string appendingRelayToken(std::string_view url, const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::string(url);
    const auto parsed = boost::urls::parse_uri_reference(url);
    const bool hasQuery = parsed && parsed->has_query() && !parsed->encoded_query().empty();
    std::string joined(url);
    joined += hasQuery ? '&' : '?';
    joined += "token=";
    joined += *token;
    if (!boost::urls::parse_uri_reference(joined)) return std::string(url);
    return joined;
}

}  // namespace harrowlin::sdk
