#pragma once

// The listening side of the project's servers (the agent's control and media servers, the relay,
// the account service): their listeners (one per bind host on one port, each with an accept loop
// that rides out failures), naming a peer, and ending a socket's traffic from another thread.
// What a server does with an accepted connection is its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace harrowlin::net {

namespace asio = boost::asio;

// The listeners of one server. Each listener has an accept loop on a strand of its own that hands
// every accepted connection to the server, on a strand of the connection's own. A failed accept
// (out of descriptors, say) is logged, at most once a second, as "<server>: accept failed: ..."
// and accepting goes on after a pause instead of spinning; the loop ends when its listener is
// closed, and a connection it accepts after that is closed.
//
// Thread-safe: every member may be called from any thread. The accepted callback is never called
// under the set's lock, so it may call accepting() and port().
class ServerListeners {
  public:
    // Names a listener of the set; listeners are never named twice, so a closed one stays closed.
    using ListenerId = std::uint64_t;
    // Takes in a connection accepted by listener `from`. A server that keeps a table of its
    // connections should check accepting(from) under the same lock it adds the connection with:
    // a listener closed by close() (or a later open()) just as it accepted must not leave a
    // connection that a stop missed.
    using Accepted = std::function<void(asio::ip::tcp::socket socket, ListenerId from)>;
    // Where one kind of the set's lines goes; an empty one drops them.
    using LogLine = std::function<void(const std::string& line)>;
    struct Log {
        LogLine info;   // "<server> listening on port ..."
        LogLine error;  // "<server>: accept failed: ..."
    };

    // executor: the networking io_context's executor. server: "control server", "relay", the
    // start of the set's log lines and errors. oneThread: the executor runs on one thread (the
    // relay's), so accepted sockets take it as it is instead of a strand each.
    ServerListeners(asio::any_io_executor executor, std::string server, Log log = {},
                    bool oneThread = false);
    ServerListeners(const ServerListeners&) = delete;
    ServerListeners& operator=(const ServerListeners&) = delete;
    // Closes the listeners.
    ~ServerListeners();

    // Closes the listeners of an earlier open, then listens on `port` (0: the system chooses) on
    // each bind host (a numeric address), handing what they accept to `onAccepted`: an empty
    // list, or an empty host, means all interfaces (IPv6 with IPv4 mapped in, or IPv4 alone where
    // the system has no IPv6). Logs "<server> listening on port <port> hosts=<hosts joined with
    // ",", or *>" and returns the port of the last listener. Throws std::system_error
    // "<server>: bind 127.0.0.1:47800: ..." naming the call and the address when a listener
    // cannot be opened; the listeners opened before it keep accepting until close().
    std::uint16_t open(std::uint16_t port, const std::vector<std::string>& bindHosts,
                       Accepted onAccepted);

    // Closes every listener: new connections are refused from its return on; port() becomes 0.
    void close();

    // The port of the last successful open; 0 before it and after close().
    std::uint16_t port() const;

    // Whether the listener is among the open ones.
    bool accepting(ListenerId listener) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace harrowlin::net

namespace harrowlin::server_listener {

namespace asio = boost::asio;

// What a server's listeners call with each accepted connection: `take` of the server's state,
// as long as that state exists (a connection accepted as the server goes is dropped).
template <class Server>
net::ServerListeners::Accepted handTo(std::weak_ptr<Server> server,
                                      void (Server::*take)(asio::ip::tcp::socket,
                                                           net::ServerListeners::ListenerId)) {
    return [server = std::move(server), take](asio::ip::tcp::socket socket,
                                              net::ServerListeners::ListenerId from) {
        if (auto state = server.lock()) ((*state).*take)(std::move(socket), from);
    };
}

// The peer's address as text ("192.0.2.7", an IPv4 address mapped into IPv6 shown as IPv4), or
// "unknown" when the socket has no peer (any more).
std::string peerAddress(const asio::ip::tcp::socket& socket);

// The peer's address and port for log lines: "192.0.2.7:5678" or "[2001:db8::7]:5678".
std::string describePeer(const asio::ip::tcp::socket& socket);

// Ends a socket's traffic from any thread: pending and later operations on it fail, and a
// listening socket refuses new connections at once. The descriptor stays open until its owner
// is destroyed, so it cannot be reused while the caller holds that owner.
void shutdownSocket(int fd);

}  // namespace harrowlin::server_listener
