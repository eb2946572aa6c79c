#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace harrowlin::net {

// Where a ws:// or wss:// URL leads.
struct WebSocketEndpoint {
    bool tls = false;        // wss
    std::string host;        // for the resolver and the certificate check (no brackets)
    std::string port;        // the URL's, or 80 / 443
    std::string target;      // path (at least "/") and query
    std::string hostHeader;  // host[:port] as the upgrade request's Host field
    std::string url;         // as given
};

// Why a text is not a WebSocket endpoint; each caller says it in its own words.
enum class EndpointError { notAUrl, notWebSocket, noHost, noPort };

// Reads a ws:// or wss:// URL with a host; a fragment is ignored.
std::variant<WebSocketEndpoint, EndpointError> parseWebSocketEndpoint(std::string_view url);

}  // namespace harrowlin::net
