#include "harrowlin/net/websocket_endpoint.h"

#include <boost/url/parse.hpp>

namespace harrowlin::net {

// Parses a ws or wss URL into host, port, request target and Host header, or into an EndpointError
// for the first check that fails.
std::variant<WebSocketEndpoint, EndpointError> parseWebSocketEndpoint(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return EndpointError::notAUrl;
    const auto& url = *parsed;
    WebSocketEndpoint endpoint;
    if (url.scheme() == "wss") {
        endpoint.tls = true;
    } else if (url.scheme() != "ws") {
        return EndpointError::notWebSocket;
    }
    endpoint.host = url.host_address();
    if (endpoint.host.empty()) return EndpointError::noHost;
    endpoint.port = url.has_port() ? std::string(url.port()) : (endpoint.tls ? "443" : "80");
    if (endpoint.port.empty()) return EndpointError::noPort;
    endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
    endpoint.hostHeader = std::string(url.encoded_host_and_port());
    endpoint.url = std::string(text);
    return endpoint;
}

}  // namespace harrowlin::net
