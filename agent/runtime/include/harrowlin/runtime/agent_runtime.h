#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/core/agent_config.h"
#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/agent_service.h"
#include "harrowlin/core/async.h"
#include "harrowlin/core/relay_access.h"
#include "harrowlin/runtime/agent_server.h"

namespace harrowlin::agent {

class ConnectionManager;
class Dispatcher;
class MediaServer;
class MediaTicketStore;
class RelayConnector;
class RelayMediaPublisher;
class StreamCoordinator;

// The runtime's own failures.
class AgentRuntimeError : public std::runtime_error {
  public:
    enum class Case {
        alreadyRunning,
        // The control port leaves no room for the media port (control port + 1).
        controlPortTooHigh,
    };

    explicit AgentRuntimeError(Case errorCase);
    Case errorCase() const { return case_; }

  private:
    Case case_;
};

// What one start built. Every start builds all of it anew; only the pairing secret carries over.
struct AssembledAgent {
    // screen, input, file, terminal, clipboard: started in this order and stopped in it.
    std::vector<std::shared_ptr<AgentService>> services;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<MediaServer> mediaServer;
    std::shared_ptr<MediaTicketStore> mediaTickets;
    // The screen stream, which clients start through the dispatcher; stop ends it.
    std::shared_ptr<StreamCoordinator> streamCoordinator;
    // The stream's second sink when the agent joins a relay.
    std::shared_ptr<RelayMediaPublisher> relayMediaPublisher;
};

// Where and how the agent serves, for the user to see and pair with.
struct AgentServingInfo {
    std::string controlAddress;
    std::uint16_t controlPort = 0;
    std::optional<std::uint16_t> mediaPort;
    std::string mode;  // "tailscale", "headscale" or "relay"
    std::string pairingCode;
    std::string pairingFingerprint;
    std::optional<std::string> pairingLink;
    std::optional<std::string> relayURL;  // the relay joined, if any

    bool operator==(const AgentServingInfo&) const = default;
};

// Runs the agent: loads (or renews) the pairing secret, builds the host services, the dispatcher,
// the media tickets and media server and the screen-stream coordinator, starts the services and
// the control and media listeners, and says where it serves. stop() takes all of it down again.
//
// An actor on a strand of its own over the networking io_context, which the runtime owns and runs
// on a few threads of its own for its whole life. start() and stop() run one at a time but may
// suspend (service start and stop, opening the listeners), so another call may run in between;
// callers issue them one at a time. Both are awaitable from any executor; from outside any
// executor use blockingWait.
class AgentRuntime : public AgentServer {
  public:
    struct Options {
        AgentConfig config;  // its controlPort is the control port; media is one above
        // Base URL (ws:// or wss://) of a relay service to join as well; links go to
        // <base>/relay/<fingerprint> and <base>/relay/<fingerprint>-media.
        std::optional<std::string> relayBase;
        // The agent token and the relay's certificates for both relay links.
        RelayAccess relayAccess;
        bool resetPairing = false;  // a new pairing secret at every start

        bool operator==(const Options&) const = default;
    };

    explicit AgentRuntime(Options options);
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;
    // Closes what a start left open without running stop(), then ends the networking threads.
    ~AgentRuntime() override;

    // Whether the last start succeeded and no stop followed.
    bool isRunning() const;

    // Builds and starts everything and returns where it serves. Throws AgentRuntimeError
    // (alreadyRunning; controlPortTooHigh before anything is built), the pairing store's error
    // before anything is built, or the listeners' error, after taking down what it built.
    // A service that fails to start is logged and left out; the start goes on.
    asio::awaitable<AgentServingInfo> start() override;

    // Leaves the relay (its links closed with "going away"), then stops the listeners, the client
    // connections, the screen stream and the services, in that order, and forgets the assembly.
    // Never fails; runs whether or not a start succeeded.
    asio::awaitable<void> stop() override;

    // Builds the five services (an X11 service that cannot be built is represented by one whose
    // start fails with the reason), the ticket store, the media server, the relay media
    // publisher (with a relay base that makes a ws:// or wss:// URL and a fingerprint), the
    // stream coordinator and the dispatcher. executor: the networking executor.
    static AssembledAgent assemble(asio::any_io_executor executor,
                                   const std::optional<std::string>& relayBase = std::nullopt,
                                   const std::string& fingerprint = {},
                                   const RelayAccess& relayAccess = {});

    // The fingerprint of the pairing secret that the next start serves with (one is made and
    // stored when there is none yet, as a start would). Throws the pairing store's error.
    static std::string storedFingerprint();

    // The relay link URL for a base and a fingerprint ("-media" appended for the media link):
    // the base's path (a trailing slash or none) followed by "relay/<fingerprint>"; nothing when
    // it is not a ws:// or wss:// URL, or the base has a query or fragment.
    static std::optional<std::string> relayURL(const std::string& relayBase,
                                               const std::string& fingerprint, bool media);

  private:
    asio::awaitable<AgentServingInfo> startOnStrand();
    asio::awaitable<void> stopOnStrand();
    // Stops and forgets the manager, the stream and the services; the tail of stop() and of a
    // failed start.
    asio::awaitable<void> takeDown();

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    asio::strand<asio::io_context::executor_type> strand_;

    const Options options_;
    const AgentLog log_{"runtime"};
    // Touched only on strand_.
    std::optional<AssembledAgent> assembled_;
    std::shared_ptr<ConnectionManager> manager_;
    std::shared_ptr<RelayConnector> relayConnector_;
    std::atomic<bool> started_{false};  // written on strand_, read anywhere
};

}  // namespace harrowlin::agent
