#include "harrowlin/transport/relay_connector.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <deque>

#include "harrowlin/net/event.h"
#include "harrowlin/net/thread_check.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/session/connection_context.h"
#include "relay_link.h"

namespace harrowlin::agent {

namespace {

// Before authentication a client has no business sending more than this in one message; after
// it, requests and uploads may be as large as the relay passes.
constexpr std::size_t kUnauthenticatedMessageLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 256 * 1024 * 1024;
// While more than this waits to go to the relay, the next request is not processed: a client
// that does not take its replies stops getting more.
constexpr std::size_t kReadPauseBytes = 4 * 1024 * 1024;
// Requests read and not yet processed; beyond this the link is not read until they are. One
// message of any allowed size always fits.
constexpr std::size_t kPendingRequestBytes = 4 * 1024 * 1024;

relay_link::Limits controlLimits(std::chrono::milliseconds idleTimeout) {
    relay_link::Limits limits;
    limits.idleTimeout = idleTimeout;
    // The last guard, for replies a client does not take: a link that holds this much closes, and
    // a fresh one opens. Terminal output pauses long before.
    limits.maxQueuedBytes = 64 * 1024 * 1024;
    limits.skipToKeyframe = false;
    limits.maxMessageBytes = kMessageLimit;
    return limits;
}

// What goes to one link's client: every envelope as one binary message, counted in the backlog of
// the client's terminals from the moment it is handed over (a terminal's thread its output, the
// processor its replies) until the link has written it. While the backlog is paused the terminals
// stop reading, and keep-alive pauses as well: a relay that cannot pass on what it has stops
// reading the link, and then answers no pings, while alive.
class LinkOutput : public std::enable_shared_from_this<LinkOutput> {
  public:
    LinkOutput(const std::shared_ptr<relay_link::Session>& session, asio::any_io_executor strand)
        : session_(session), strand_(std::move(strand)) {}

    const std::shared_ptr<OutputBacklog>& backlog() const { return backlog_; }

    // Sends and counts one envelope. One that JSON cannot express (a non-finite number) is
    // dropped: there is nothing to send in its place. Any thread; returns at once.
    void send(const protocol::Envelope& envelope) {
        auto session = session_.lock();
        if (!session) return;
        std::shared_ptr<const protocol::Bytes> bytes;
        try {
            bytes = std::make_shared<const protocol::Bytes>(protocol::encodeEnvelope(envelope));
        } catch (const protocol::EncodingError&) {
            return;
        }
        if (backlog_->add(bytes->size())) {
            // At once for a reply (sent on the strand): keep-alive is paused before the next
            // request is taken up.
            asio::dispatch(strand_, [self = shared_from_this()] { self->holdKeepAlive(); });
        }
        session->send(std::move(bytes));
    }

    // On the strand, after a message went out. Returns true when it ended the backlog's pause:
    // the terminals are to be woken.
    bool written(std::size_t bytes) {
        assertOnStrand(strand_);
        if (!backlog_->remove(bytes)) return false;
        holdKeepAlive();
        return true;
    }

  private:
    // On the strand: keep-alive paused exactly while the backlog is.
    void holdKeepAlive() {
        assertOnStrand(strand_);
        auto session = session_.lock();
        if (!session || backlog_->paused() == keepAliveHeld_) return;
        keepAliveHeld_ = !keepAliveHeld_;
        session->pauseKeepAlive(keepAliveHeld_);
    }

    const std::weak_ptr<relay_link::Session> session_;
    const asio::any_io_executor strand_;
    const std::shared_ptr<OutputBacklog> backlog_ =
        std::make_shared<OutputBacklog>(kTerminalOutputPauseBytes, kTerminalOutputPauseBytes / 2);
    bool keepAliveHeld_ = false;  // strand only
};

}  // namespace

bool isRelayURL(std::string_view text) {
    try {
        relay_link::parseEndpoint(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

class RelayConnector::Link final : public relay_link::Link {
  public:
    Link(asio::any_io_executor executor, const std::string& url,
         std::shared_ptr<Dispatcher> dispatcher, std::optional<Authenticator> authenticator,
         std::chrono::milliseconds idleTimeout, RelayAccess access)
        : relay_link::Link(std::move(executor), relay_link::parseEndpoint(url),
                           controlLimits(idleTimeout), "relay connector", AgentLog("relay"),
                           std::move(access)),
          dispatcher_(std::move(dispatcher)),
          authenticator_(std::move(authenticator)) {}

  protected:
    // One context for the link's life: its client's authentication and terminals end with it.
    //
    // The link is read all along, also while a request takes long (a command runs for minutes):
    // keep-alive pings must be answered meanwhile. What was read waits in a queue bounded by
    // bytes and is processed strictly in order by a second coroutine, as a TCP connection's
    // requests are. Beyond the bound the reader pauses until the queue is taken.
    asio::awaitable<void> serve(std::shared_ptr<relay_link::Session> session) override {
        const auto executor = co_await asio::this_coro::executor;
        auto output = std::make_shared<LinkOutput>(session, executor);
        auto context = std::make_shared<ConnectionContext>(
            dispatcher_, authenticator_, nullptr,
            [output](protocol::Envelope envelope) { output->send(envelope); },
            "the relay at " + endpoint().url, terminalQueue_.executor(), output->backlog());
        session->onWritten([output, weak = std::weak_ptr(context)](std::size_t bytes) {
            if (!output->written(bytes)) return;
            if (auto context = weak.lock()) context->terminalBacklogDrained();
        });
        auto requests = std::make_shared<Requests>(executor);
        requests->authenticated = context->authenticated();
        session->setReadLimit(requests->authenticated ? kMessageLimit
                                                      : kUnauthenticatedMessageLimit);
        asio::co_spawn(executor, processRequests(session, output, context, requests),
                       asio::bind_cancellation_slot(requests->cancel.slot(), asio::detached));

        for (;;) {
            auto message = co_await session->receive();
            if (!message) break;
            requests->bytes += message->size();
            requests->waiting.push_back(std::move(*message));
            ++requests->received;
            requests->notify();
            // Until the client proved itself, each request is answered before the next is read:
            // what follows the proof may be larger than a stranger may send.
            if (!requests->authenticated) {
                while (requests->processed < requests->received && !requests->done)
                    co_await requests->wait();
            }
            if (requests->bytes > kPendingRequestBytes) {
                session->pauseKeepAlive(true);
                while (requests->bytes > kPendingRequestBytes && !requests->done)
                    co_await requests->wait();
                session->pauseKeepAlive(false);
            }
        }
        requests->ended = true;
        requests->notify();
        // The client has gone, and with it whoever would take the answer: the request under way
        // is cancelled (a command it runs is ended), and the next link, for the next client, does
        // not wait for it.
        if (!requests->done) requests->cancel.emit(asio::cancellation_type::terminal);
        if (context->authenticated())
            AgentLog("relay").info("client from the relay at " + endpoint().url + " ended");
        context->closeAllSessions();
    }

  private:
    // What the link's reader hands its processor. Strand only.
    struct Requests {
        explicit Requests(asio::any_io_executor executor) : changed(std::move(executor)) {}

        std::deque<protocol::Bytes> waiting;
        std::size_t bytes = 0;  // of the messages waiting
        std::uint64_t received = 0;
        std::uint64_t processed = 0;
        bool authenticated = false;
        bool ended = false;  // the reader stopped: the link ended
        bool done = false;   // the processor stopped
        net::Event changed;  // notified on every change; both sides wait on it
        // Cancels the processor once the link has ended; emitted on the strand, and kept here
        // for as long as the processor may run.
        asio::cancellation_signal cancel;

        void notify() { changed.notify(); }
        asio::awaitable<void> wait() { return changed.wait(); }
    };

    // May outlive the link, and the connector, while a cancelled request winds down: it holds
    // what it uses.
    static asio::awaitable<void> processRequests(std::shared_ptr<relay_link::Session> session,
                                                 std::shared_ptr<LinkOutput> output,
                                                 std::shared_ptr<ConnectionContext> context,
                                                 std::shared_ptr<Requests> requests) {
        // The reader waits for this to end, however it ends.
        struct Done {
            Requests& requests;
            ~Done() {
                requests.done = true;
                requests.notify();
            }
        } done{*requests};
        for (;;) {
            while (requests->waiting.empty() && !requests->ended) co_await requests->wait();
            // Once the link ended, what still waits has nobody to answer.
            if (requests->ended || session->ended()) break;
            auto message = std::move(requests->waiting.front());
            requests->waiting.pop_front();
            requests->bytes -= message.size();
            requests->notify();
            // Named before awaiting: g++ 12 mishandles class prvalues inside co_await.
            auto processing = context->process(std::move(message));
            auto reply = co_await std::move(processing);
            // Cancelled: the link ended meanwhile, and nobody takes the reply.
            if (requests->ended) break;
            if (reply) output->send(*reply);
            if (!requests->authenticated && context->authenticated()) {
                requests->authenticated = true;
                session->setReadLimit(kMessageLimit);
            }
            ++requests->processed;
            requests->notify();
            // A client that does not take its replies gets no more answers until it does.
            co_await session->waitForQueueBelow(kReadPauseBytes);
        }
    }

  private:
    const std::shared_ptr<Dispatcher> dispatcher_;
    const std::optional<Authenticator> authenticator_;
    // Opening a terminal (openpty, the shell's spawn) may block: it runs here, not on the
    // networking threads. Last, so that it drains before the rest goes.
    SerialQueue terminalQueue_;
};

RelayConnector::RelayConnector(asio::any_io_executor executor, const std::string& url,
                               std::shared_ptr<Dispatcher> dispatcher,
                               std::optional<Authenticator> authenticator,
                               std::chrono::milliseconds idleTimeout, RelayAccess access)
    : link_(std::make_shared<Link>(std::move(executor), url, std::move(dispatcher),
                                   std::move(authenticator), idleTimeout, std::move(access))) {}

RelayConnector::~RelayConnector() {
    link_->requestStop();
}

void RelayConnector::connect() {
    link_->connect();
}

asio::awaitable<void> RelayConnector::stop() {
    return link_->stop();
}

const std::string& RelayConnector::url() const {
    return link_->endpoint().url;
}

}  // namespace harrowlin::agent
