#include "harrowlin/runtime/agent_runtime.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames, once inlined here, for a
// mismatched new and delete. The frames are allocated and freed by the same pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "harrowlin/clipboard/clipboard_service.h"
#include "harrowlin/core/error_description.h"
#include "harrowlin/core/process_memory.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/input/input_service.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/protocol/pairing_payload.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/protocol/raw_value.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/screen/h264_encoder.h"
#include "harrowlin/screen/screen_service.h"
#include "harrowlin/screen/stream_coordinator.h"
#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/session/authenticator.h"
#include "harrowlin/session/media_ticket_store.h"
#include "harrowlin/session/pairing_store.h"
#include "harrowlin/terminal/terminal_service.h"
#include "harrowlin/transport/connection_manager.h"
#include "harrowlin/transport/media_server.h"
#include "harrowlin/transport/relay_connector.h"
#include "harrowlin/transport/relay_media_publisher.h"
#include "harrowlin/x11/display_directory.h"

namespace harrowlin::agent {
namespace {

constexpr std::chrono::seconds kMediaTicketLife{30};
constexpr std::chrono::seconds kMediaTicketTimeout{5};
constexpr std::int64_t kDefaultMaxWidth = 3840;
constexpr std::int64_t kDefaultMaxHeight = 2160;

// 30 frames a second, a key frame every 2 seconds, peaks up to twice the automatic average rate.
H264Encoder::Settings encoderSettings() {
    H264Encoder::Settings settings;
    settings.bitRate = std::nullopt;
    settings.fps = 30;
    settings.keyFrameIntervalSeconds = 2;
    settings.peakBitRateMultiplier = 2.0;
    return settings;
}

// Stands in the service list for an X11 service that could not be built (no X display, say): its
// start fails with the reason, so the start logs it and goes on as for any failing service; its
// stop says so as every service's does.
class UnavailableService final : public AgentService {
  public:
    // category: the log category the service itself would use.
    UnavailableService(std::string name, std::string category, std::exception_ptr reason)
        : name_(std::move(name)), reason_(std::move(reason)), log_(std::move(category)) {}

    const std::string& name() const override { return name_; }
    asio::awaitable<void> start() override {
        std::rethrow_exception(reason_);
        co_return;
    }
    asio::awaitable<void> stop() override {
        log_.info(name_ + " stopped");
        co_return;
    }

  private:
    const std::string name_;
    const std::exception_ptr reason_;
    const AgentLog log_;
};

// Builds an X11 service, or its stand-in when that throws.
template <class Service, class Make>
std::shared_ptr<AgentService> buildOrStandIn(const std::string& name, const std::string& category,
                                             std::shared_ptr<Service>& built, Make make) {
    try {
        built = make();
        return built;
    } catch (const std::exception&) {
        return std::make_shared<UnavailableService>(name, category, std::current_exception());
    }
}

bool isDisplayUnavailable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const x11::DisplayUnavailable&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::size_t networkThreadCount() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

}  // namespace

AgentRuntimeError::AgentRuntimeError(Case errorCase)
    : std::runtime_error(errorCase == Case::alreadyRunning
                             ? "the agent is already running"
                             : "control port 65535 leaves no room for the media port "
                               "(control port + 1); choose a lower port"),
      case_(errorCase) {}

AgentRuntime::AgentRuntime(Options options)
    : work_(io_.get_executor()), strand_(io_.get_executor()), options_(std::move(options)) {
    // Before the networking threads start and take heaps of their own.
    process_memory::boundAllocator();
    const std::size_t count = networkThreadCount();
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "network");
            io_.run();
        });
}

AgentRuntime::~AgentRuntime() {
    // No start or stop is in flight by now. Dropping the relay links drops their connections;
    // dropping the manager closes its listeners and the connections it accepted; the assembly's
    // objects end their own queues.
    relayConnector_.reset();
    manager_.reset();
    assembled_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

bool AgentRuntime::isRunning() const {
    return started_.load();
}

asio::awaitable<AgentServingInfo> AgentRuntime::start() {
    return asio::co_spawn(strand_, startOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> AgentRuntime::stop() {
    return asio::co_spawn(strand_, stopOnStrand(), asio::use_awaitable);
}

std::string AgentRuntime::storedFingerprint() {
    return PairingStore::defaultStore().loadOrCreate().fingerprint();
}

std::optional<std::string> AgentRuntime::relayURL(const std::string& relayBase,
                                                  const std::string& fingerprint, bool media) {
    // The link's path follows the base's own: a query or fragment would end up in front of it.
    if (relayBase.find_first_of("?#") != std::string::npos) return std::nullopt;
    std::string_view base = relayBase;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string url = std::string(base) + "/relay/" + fingerprint + (media ? "-media" : "");
    if (!isRelayURL(url)) return std::nullopt;
    return url;
}

AssembledAgent AgentRuntime::assemble(asio::any_io_executor executor,
                                      const std::optional<std::string>& relayBase,
                                      const std::string& fingerprint,
                                      const RelayAccess& relayAccess) {
    // All five services, whatever the configuration's enabledServices asks for.
    Dispatcher::Services services;
    auto screen = buildOrStandIn("screen-service", "screen", services.screen,
                                 [] { return ScreenService::createForX11(); });
    if (services.screen) services.displays = services.screen->displays();
    auto input = buildOrStandIn("input-service", "input", services.input,
                                [] { return InputService::createForX11(); });
    services.file = std::make_shared<FileService>();
    services.terminal = std::make_shared<TerminalService>();
    auto clipboard = buildOrStandIn("clipboard-service", "clipboard", services.clipboard,
                                    [] { return ClipboardService::createForX11(); });

    AssembledAgent assembly;
    assembly.services = {screen, input, services.file, services.terminal, clipboard};
    assembly.mediaTickets = std::make_shared<MediaTicketStore>(kMediaTicketLife);
    assembly.mediaServer =
        std::make_shared<MediaServer>(executor, assembly.mediaTickets, kMediaTicketTimeout);

    // A still screen still sends a key frame every key-frame interval.
    const auto settings = encoderSettings();
    const std::chrono::seconds idleFrameInterval{settings.keyFrameIntervalSeconds};
    auto makeSource =
        [idleFrameInterval](
            const protocol::CaptureFrameRequest& request) -> std::unique_ptr<FrameSource> {
        return std::make_unique<X11FrameSource>(request.maxWidth.value_or(kDefaultMaxWidth),
                                                request.maxHeight.value_or(kDefaultMaxHeight),
                                                request.displayID, 30, std::string{},
                                                idleFrameInterval);
    };
    std::vector<std::shared_ptr<MediaSink>> sinks{assembly.mediaServer};
    if (relayBase && !fingerprint.empty()) {
        if (auto url = relayURL(*relayBase, fingerprint, true)) {
            assembly.relayMediaPublisher = std::make_shared<RelayMediaPublisher>(
                executor, *url, RelayMediaLimits{}, relayAccess);
            sinks.push_back(assembly.relayMediaPublisher);
        }
    }
    assembly.streamCoordinator =
        std::make_shared<StreamCoordinator>(std::move(makeSource), std::move(sinks), settings);
    // A new viewer waits for a key frame; ask the encoder for one at once instead of letting the
    // viewer wait up to a key-frame interval. Called on a networking thread: requestKeyFrame only
    // sets a flag.
    assembly.mediaServer->setViewerAdmitted(
        [coordinator = std::weak_ptr<StreamCoordinator>(assembly.streamCoordinator)] {
            if (auto strong = coordinator.lock()) strong->requestKeyFrame();
        });

    assembly.dispatcher =
        std::make_shared<Dispatcher>(executor, std::move(services), assembly.streamCoordinator);
    assembly.dispatcher->setStreamViewed(
        [server = std::weak_ptr<MediaServer>(assembly.mediaServer)] {
            auto strong = server.lock();
            return strong && strong->connectionCount() > 0;
        });
    return assembly;
}

asio::awaitable<AgentServingInfo> AgentRuntime::startOnStrand() {
    assertOnStrand(strand_);
    if (started_) throw AgentRuntimeError(AgentRuntimeError::Case::alreadyRunning);
    const std::uint16_t controlPort = options_.config.controlPort;
    if (controlPort == 65535) throw AgentRuntimeError(AgentRuntimeError::Case::controlPortTooHigh);
    const std::uint16_t mediaPort = controlPort + 1;

    const PairingStore store = PairingStore::defaultStore();
    protocol::PairingSecret secret;
    if (options_.resetPairing) {
        secret = protocol::PairingSecret::generate();
        store.save(secret);
    } else {
        secret = store.loadOrCreate();
    }
    const std::string fingerprint = secret.fingerprint();

    assembled_ =
        assemble(io_.get_executor(), options_.relayBase, fingerprint, options_.relayAccess);
    // Held here too, so that a stop() running while this start is suspended cannot pull the
    // objects away under it.
    const AssembledAgent assembly = *assembled_;

    bool withoutDisplay = false;
    for (const auto& service : assembly.services) {
        const auto [failure] =
            co_await asio::co_spawn(strand_, service->start(), asio::as_tuple(asio::use_awaitable));
        if (!failure) continue;
        const std::string line =
            "failed to start " + service->name() + ": " + errorDescription(failure);
        // A computer without an X display is served in part, as intended: no fault to report.
        if (isDisplayUnavailable(failure)) {
            withoutDisplay = true;
            log_.warning(line);
        } else {
            log_.error(line);
        }
    }
    if (withoutDisplay)
        log_.warning(
            "no X display: files, commands and terminals are served; screen, input and "
            "clipboard need DISPLAY");

    auto manager = std::make_shared<ConnectionManager>(
        io_.get_executor(), assembly.dispatcher, assembly.mediaServer, Authenticator{secret},
        assembly.mediaTickets, ConnectionMode::tailscale);
    manager_ = manager;

    auto [failure, connection] = co_await asio::co_spawn(
        strand_, manager->start(controlPort, mediaPort), asio::as_tuple(asio::use_awaitable));
    if (failure) {
        // Nothing of a failed start stays running; the next start begins clean.
        manager.reset();
        co_await takeDown();
        std::rethrow_exception(failure);
    }

    std::optional<std::string> pairingLink;
    if (connection.advertiseAddress && connection.mediaPort) {
        pairingLink = protocol::PairingPayload{*connection.advertiseAddress, connection.port,
                                               *connection.mediaPort, secret.code()}
                          .url();
    }

    std::optional<std::string> relayURL;
    if (options_.relayBase) {
        if (auto url = AgentRuntime::relayURL(*options_.relayBase, fingerprint, false)) {
            relayConnector_ = std::make_shared<RelayConnector>(
                io_.get_executor(), *url, assembly.dispatcher, Authenticator{secret},
                std::chrono::seconds(60), options_.relayAccess);
            relayConnector_->connect();
            if (assembly.relayMediaPublisher) assembly.relayMediaPublisher->connect();
            relayURL = std::move(url);
        }
    }

    started_ = true;

    AgentServingInfo info;
    info.controlAddress = connection.advertiseAddress.value_or("0.0.0.0");
    info.controlPort = connection.port;
    info.mediaPort = connection.mediaPort;
    info.mode = std::string(protocol::rawValue(connection.mode));
    info.pairingCode = secret.code();
    info.pairingFingerprint = fingerprint;
    info.pairingLink = std::move(pairingLink);
    info.relayURL = std::move(relayURL);

    log_.info("serving control=" + info.controlAddress + ":" + std::to_string(info.controlPort) +
              " media=" + (info.mediaPort ? std::to_string(*info.mediaPort) : std::string("-")) +
              " via " + info.mode);
    co_return info;
}

asio::awaitable<void> AgentRuntime::stopOnStrand() {
    assertOnStrand(strand_);
    // The relay is left first, so that its clients see the agent go before anything else stops.
    if (auto connector = std::exchange(relayConnector_, nullptr)) co_await connector->stop();
    if (assembled_ && assembled_->relayMediaPublisher)
        co_await assembled_->relayMediaPublisher->stop();
    co_await takeDown();
    log_.info("runtime stopped");
}

asio::awaitable<void> AgentRuntime::takeDown() {
    assertOnStrand(strand_);
    if (auto manager = std::exchange(manager_, nullptr)) {
        manager->stop();
        // Dropping the manager also closes the control connections it accepted, with their
        // terminals, so that nothing of the agent serves after a stop.
        manager.reset();
    }
    if (assembled_) {
        const AssembledAgent assembly = std::move(*assembled_);
        assembled_.reset();
        co_await assembly.streamCoordinator->stopStream();
        for (const auto& service : assembly.services) co_await service->stop();
    }
    started_ = false;
}

}  // namespace harrowlin::agent
