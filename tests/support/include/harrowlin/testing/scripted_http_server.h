#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harrowlin::testing {

// An HTTP/1.1 server for tests of HTTP clients (Beast, on 127.0.0.1 at a port the system chooses,
// on a thread of its own) that answers what the test scripts and records what it was asked.
//
// Scripted replies give the answers a real server will not: any status and body, bytes that are
// not HTTP, or no answer at all. A request no script matches is passed on as received to the
// upstream server, when there is one (the real account service, say), and its answer returned;
// without one it is answered 404. Every request is recorded either way.
//
// Thread-safe. Stopping (the destructor) closes every connection.
class ScriptedHttpServer {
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
        // The request is read and never answered; the connection stays open until the server
        // stops.
        bool neverAnswer = false;
    };

    // upstreamPort: a server on 127.0.0.1 that answers what no script does.
    explicit ScriptedHttpServer(std::optional<std::uint16_t> upstreamPort = std::nullopt);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    std::uint16_t port() const;

    // Scripts are used once each, in the order given.
    void script(ScriptedReply reply);
    // Every request received so far, in order.
    std::vector<Request> requests() const;

  private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace harrowlin::testing
