/*
 * Tests parseWebSocketEndpoint with tables of URLs. Each readable one must yield an endpoint with
 * the expected TLS flag, host, port, target and Host header, and must keep the URL as given. Each
 * of the others must yield the matching EndpointError.
 */
#include "harrowlin/net/websocket_endpoint.h"

#include <gtest/gtest.h>

namespace harrowlin::net {
namespace {

TEST(WebSocketEndpointTest, ReadsWhereAUrlLeads) {
    // Without a port, ws gets 80 and wss gets 443, and a missing path becomes "/". The query stays
    // in the target while the fragment is dropped. IPv6 brackets leave the host but stay in the
    // Host header, which carries the port only when the URL wrote one.
    const struct {
        std::string url;
        bool tls;
        std::string host, port, target, hostHeader;
    } cases[] = {
        {"ws://relay.example:8080/relay/abc", false, "relay.example", "8080", "/relay/abc",
         "relay.example:8080"},
        {"wss://relay.example/relay/abc?token=t%20u", true, "relay.example", "443",
         "/relay/abc?token=t%20u", "relay.example"},
        {"ws://relay.example", false, "relay.example", "80", "/", "relay.example"},
        {"wss://[::1]:9/x#ignored", true, "::1", "9", "/x", "[::1]:9"},
        {"ws://127.0.0.1:1/r?a&b", false, "127.0.0.1", "1", "/r?a&b", "127.0.0.1:1"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseWebSocketEndpoint(c.url);
        const auto* endpoint = std::get_if<WebSocketEndpoint>(&parsed);
        ASSERT_NE(endpoint, nullptr) << c.url;
        EXPECT_EQ(endpoint->tls, c.tls) << c.url;
        EXPECT_EQ(endpoint->host, c.host) << c.url;
        EXPECT_EQ(endpoint->port, c.port) << c.url;
        EXPECT_EQ(endpoint->target, c.target) << c.url;
        EXPECT_EQ(endpoint->hostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(endpoint->url, c.url);
    }
}

TEST(WebSocketEndpointTest, SaysWhyATextIsNoEndpoint) {
    // A colon with no port after it is noPort, "wss:relay" without slashes is noHost, and a space
    // in the host makes the text no URL at all.
    const struct {
        std::string url;
        EndpointError error;
    } cases[] = {
        {"", EndpointError::notAUrl},
        {"relay.example/relay", EndpointError::notAUrl},
        {"ws://a b/", EndpointError::notAUrl},
        {"http://relay.example/relay", EndpointError::notWebSocket},
        {"https://relay.example/relay", EndpointError::notWebSocket},
        {"ws:///relay", EndpointError::noHost},
        {"wss:relay", EndpointError::noHost},
        {"ws://relay.example:/relay", EndpointError::noPort},
    };
    for (const auto& c : cases) {
        const auto parsed = parseWebSocketEndpoint(c.url);
        const auto* error = std::get_if<EndpointError>(&parsed);
        ASSERT_NE(error, nullptr) << c.url;
        EXPECT_EQ(*error, c.error) << c.url;
    }
}

}  // namespace
}  // namespace harrowlin::net
