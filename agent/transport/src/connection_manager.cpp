/*
 * Picks one bind address per start. In tailscale mode it asks the locator, on the manager's serial
 * queue, for the tailnet address; in the other modes, or when no address is found, it falls back
 * to loopback. It then starts the control server and, if there is one, the media server on that
 * single host, and reports what was bound in a ConnectionInfo.
 */
#include "harrowlin/transport/connection_manager.h"

#include <utility>

#include "harrowlin/transport/media_server.h"

namespace harrowlin::agent {

namespace {
constexpr const char* kLoopback = "127.0.0.1";
}

ConnectionManager::ConnectionManager(asio::any_io_executor executor,
                                     std::shared_ptr<Dispatcher> dispatcher,
                                     std::shared_ptr<MediaServer> mediaServer,
                                     std::optional<Authenticator> authenticator,
                                     std::shared_ptr<MediaTicketStore> mediaTickets,
                                     ConnectionMode mode,
                                     std::vector<std::string> tailscaleToolPaths)
    : server_(std::move(executor), std::move(dispatcher), std::move(authenticator),
              std::move(mediaTickets)),
      mediaServer_(std::move(mediaServer)),
      mode_(mode),
      toolPaths_(std::move(tailscaleToolPaths)) {}

asio::awaitable<ConnectionInfo> ConnectionManager::start(std::uint16_t port,
                                                         std::uint16_t mediaPort) {
    std::optional<std::string> tailnet;
    if (mode_ == ConnectionMode::tailscale) {
        // The lambda holds a pointer into this manager, so the manager must stay alive until the
        // tool run finishes.
        const std::vector<std::string>* paths = &toolPaths_;
        tailnet = co_await runOn(locatorQueue_.executor(),
                                 [paths] { return TailscaleLocator::currentIPv4(*paths); });
    } else {
        log_.info(std::string(protocol::rawValue(mode_)) +
                  " mode not yet implemented \u2014 binding loopback only");
    }

    std::string address;
    if (tailnet) {
        address = *tailnet;
        log_.info("binding tailnet only, advertising " + address);
    } else {
        address = kLoopback;
        log_.info(
            "tailnet address not found \u2014 binding loopback only (remote access unavailable "
            "until "
            "tailscale is up)");
    }
    // The list always has exactly one host; an empty list or an empty host would mean every
    // interface.
    const std::vector<std::string> hosts{address};

    ConnectionInfo info{mode_, address, 0, std::nullopt};
    // The port actually bound is recorded, so a request for port 0 reports the port the system
    // chose.
    info.port = co_await server_.start(port, hosts);
    // Without a media server, mediaPort stays absent.
    if (mediaServer_) info.mediaPort = co_await mediaServer_->start(mediaPort, hosts);
    co_return info;
}

void ConnectionManager::stop() {
    // The control listeners are closed first, then the media server's listeners and connections.
    server_.stop();
    if (mediaServer_) mediaServer_->stop();
}

}  // namespace harrowlin::agent
