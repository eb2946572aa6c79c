#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/async.h"
#include "harrowlin/protocol/raw_value.h"
#include "harrowlin/session/authenticator.h"
#include "harrowlin/transport/control_server.h"
#include "harrowlin/transport/tailscale_locator.h"

namespace harrowlin::agent {

class Dispatcher;
class MediaServer;
class MediaTicketStore;

// How clients reach the agent. Only tailscale finds an address of its own; the other two bind
// loopback for now.
enum class ConnectionMode : std::uint8_t { tailscale, headscale, relay };

// What the connection manager bound and what clients are told.
struct ConnectionInfo {
    ConnectionMode mode = ConnectionMode::tailscale;
    std::optional<std::string> advertiseAddress;  // the tailnet address, or "127.0.0.1"
    std::uint16_t port = 0;                       // the control port actually bound
    std::optional<std::uint16_t> mediaPort;       // absent without a media server

    bool operator==(const ConnectionInfo&) const = default;
};

// Chooses the addresses the agent listens on: the tailnet address when the tailscale tool gives
// one, else loopback, never every interface; then starts the control server and the media server
// on them, in that order. The runtime builds one per start and is its only caller.
class ConnectionManager {
  public:
    // The control server is made at once on `executor`; the media server, when given, is shared
    // with the stream coordinator. tailscaleToolPaths: where the locator looks for the tool.
    ConnectionManager(
        asio::any_io_executor executor, std::shared_ptr<Dispatcher> dispatcher,
        std::shared_ptr<MediaServer> mediaServer, std::optional<Authenticator> authenticator,
        std::shared_ptr<MediaTicketStore> mediaTickets, ConnectionMode mode,
        std::vector<std::string> tailscaleToolPaths = TailscaleLocator::defaultToolPaths());
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Finds the bind address (the tool runs on a thread of the manager's own, not on the
    // caller's), then starts the control server on `port` and the media server on `mediaPort`.
    // Throws what the servers throw; a control server failure starts nothing else, a media
    // server failure leaves the control server listening until stop().
    asio::awaitable<ConnectionInfo> start(std::uint16_t port, std::uint16_t mediaPort);

    // Closes the control server's listeners, then the media server's listeners and connections.
    void stop();

  private:
    ControlServer server_;
    const std::shared_ptr<MediaServer> mediaServer_;
    const ConnectionMode mode_;
    const std::vector<std::string> toolPaths_;
    const AgentLog log_{"connection"};
    SerialQueue locatorQueue_;  // the tailscale tool blocks while it runs
};

}  // namespace harrowlin::agent

template <>
struct harrowlin::protocol::RawValues<harrowlin::agent::ConnectionMode> {
    static constexpr std::pair<harrowlin::agent::ConnectionMode, std::string_view> table[] = {
        {harrowlin::agent::ConnectionMode::tailscale, "tailscale"},
        {harrowlin::agent::ConnectionMode::headscale, "headscale"},
        {harrowlin::agent::ConnectionMode::relay, "relay"}};
};
