#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harrowlin/core/async.h"
#include "harrowlin/core/relay_access.h"
#include "harrowlin/session/authenticator.h"

namespace harrowlin::agent {

class Dispatcher;

// Whether text is a ws:// or wss:// URL with a host, as a relay base must be.
bool isRelayURL(std::string_view text);

// Carries the control protocol over a WebSocket link to a relay: every binary message is one
// envelope's JSON, handed to a ConnectionContext exactly as a TCP frame is, and its reply goes
// back as one binary message. Text messages are ignored. The link is read while a request is
// processed, so that a long one (a command of several minutes) keeps it alive; its requests are
// still processed one after another, in order.
//
// A client that reads slowly holds back its terminals, not the link: while more than 1 MiB of what
// goes to it waits (terminal output counted from the moment a terminal hands it over), its
// terminals stop reading, and keep-alive pauses; both go on once no more than half is left.
//
// One context per link: the relay closes the link when its client leaves, and the connector
// opens a fresh one, so every client starts unauthenticated. What the client left under way goes
// with it: its request still being processed is cancelled (a command it runs is ended) and its
// terminals end, and the next link does not wait for them. A link that fails or closes is
// opened again after 1 s, doubling after each failed attempt up to 30 s and starting over once a
// link came up; the first failure of a run of them is logged at error level with its reason. A
// link that another agent's replaced (the relay says so) waits 30 s before the next.
// TLS is checked against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured) and
// access.caFile, and the URL's host name.
class RelayConnector {
  public:
    // url: a ws:// or wss:// URL (std::invalid_argument otherwise). executor: the networking
    // executor; the connector runs on a strand of its own. No authenticator: every link is
    // authenticated from the start. idleTimeout: a link on which nothing arrives for this long
    // ends, a ping going out at half of it; shorter only for tests. access: the agent token and
    // the relay's certificates. Nothing is opened yet.
    RelayConnector(asio::any_io_executor executor, const std::string& url,
                   std::shared_ptr<Dispatcher> dispatcher,
                   std::optional<Authenticator> authenticator,
                   std::chrono::milliseconds idleTimeout = std::chrono::seconds(60),
                   RelayAccess access = {});
    RelayConnector(const RelayConnector&) = delete;
    RelayConnector& operator=(const RelayConnector&) = delete;
    // Ends the retries and drops the link without waiting; stop() first for a clean close.
    ~RelayConnector();

    // Starts opening links, and keeps doing so until stop(). Returns at once; any thread.
    void connect();

    // Closes the link with "going away" (its terminal sessions end) and stops the retries.
    // Waits for the closing handshake, at most the handshake time-out.
    asio::awaitable<void> stop();

    const std::string& url() const;

    class Link;

  private:
    std::shared_ptr<Link> link_;
};

}  // namespace harrowlin::agent
