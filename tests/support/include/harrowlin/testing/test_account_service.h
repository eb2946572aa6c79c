#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harrowlin::testing {

// An account service for tests: a real HTTP/1.1 server (Beast) on 127.0.0.1 at a port the system
// chooses, on a thread of its own, keeping users, tokens, devices and relay tokens in memory.
//
// It signs in the provider credentials it was given (addIdentity), issues and rotates tokens,
// keeps each user's devices (409 for a fingerprint registered twice), and issues relay tokens for
// the user's own devices in the form the relay checks. Every request is recorded as received.
// Scripted replies stand in for the service's own answer to the next matching request: any
// status and body, bytes that are not HTTP, or no answer at all.
//
// Thread-safe. Stopping (the destructor) closes every connection.
class TestAccountService {
  public:
    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::string path;    // without the query
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first header of that name (letter case ignored).
        std::optional<std::string> header(std::string_view name) const;
    };

    struct ScriptedReply {
        // The request it answers; empty matches any method or path (the path without query).
        std::string method;
        std::string path;
        int status = 200;
        std::string body;
        // Sent with a non-empty body.
        std::string contentType = "application/json";
        // Extra response headers, e.g. Location.
        std::vector<std::pair<std::string, std::string>> headers;
        // Written instead of an HTTP answer, then the connection is closed.
        std::optional<std::string> raw;
        // The request is read and never answered; the connection stays open until the service
        // stops.
        bool neverAnswer = false;
    };

    // A provider credential that signs in, and the user it signs in as.
    struct Identity {
        std::string provider;
        std::string token;
        std::string userID;
        std::optional<std::string> email;
        std::optional<std::string> displayName;
    };

    // relayKey: the relay's HMAC key (random when empty). relayTokenLifetime: expiresInSeconds.
    explicit TestAccountService(std::vector<std::uint8_t> relayKey = {},
                                std::chrono::seconds relayTokenLifetime = std::chrono::minutes(5));
    ~TestAccountService();
    TestAccountService(const TestAccountService&) = delete;
    TestAccountService& operator=(const TestAccountService&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    std::uint16_t port() const;

    void addIdentity(Identity identity);
    // Scripts are used once each, in the order given.
    void script(ScriptedReply reply);
    // Every request received so far, in order.
    std::vector<Request> requests() const;
    const std::vector<std::uint8_t>& relayKey() const;

  private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace harrowlin::testing
