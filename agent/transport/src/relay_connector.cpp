#include "harrowlin/transport/relay_connector.h"

#include "harrowlin/protocol/envelope.h"
#include "harrowlin/transport/connection_context.h"
#include "relay_link.h"

namespace harrowlin::agent {

namespace {

// Before authentication a client has no business sending more than this in one message; after
// it, requests and uploads may be as large as the relay passes.
constexpr std::size_t kUnauthenticatedMessageLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;
// While more than this waits to go to the relay, the next request is not read: a client that
// does not take its replies stops getting more.
constexpr std::size_t kReadPauseBytes = 4 * 1024 * 1024;

relay_link::Limits controlLimits() {
    relay_link::Limits limits;
    // Terminal output cannot be paused: a link that holds this much closes, and a fresh one opens.
    limits.maxQueuedBytes = 64 * 1024 * 1024;
    limits.skipToKeyframe = false;
    limits.maxMessageBytes = kMessageLimit;
    return limits;
}

// Sends one envelope as one binary message. An envelope that JSON cannot express (a non-finite
// number) is dropped: there is nothing to send in its place.
void sendEnvelope(relay_link::Session& session, const protocol::Envelope& envelope) {
    std::shared_ptr<const protocol::Bytes> bytes;
    try {
        bytes = std::make_shared<const protocol::Bytes>(protocol::encodeEnvelope(envelope));
    } catch (const protocol::EncodingError&) {
        return;
    }
    session.send(std::move(bytes));
}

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
    Link(asio::any_io_executor executor, const std::string& url, std::shared_ptr<Dispatcher> dispatcher,
         std::optional<Authenticator> authenticator)
        : relay_link::Link(std::move(executor), relay_link::parseEndpoint(url), controlLimits(), "relay connector",
                           AgentLog("relay")),
          dispatcher_(std::move(dispatcher)),
          authenticator_(std::move(authenticator)) {}

  protected:
    // One context for the link's life: its client's authentication and terminals end with it.
    asio::awaitable<void> serve(std::shared_ptr<relay_link::Session> session) override {
        std::weak_ptr<relay_link::Session> weak = session;
        auto context = std::make_shared<ConnectionContext>(
            dispatcher_, authenticator_, nullptr, [weak](protocol::Envelope envelope) {
                if (auto link = weak.lock()) sendEnvelope(*link, envelope);
            });
        bool authenticated = context->authenticated();
        session->setReadLimit(authenticated ? kMessageLimit : kUnauthenticatedMessageLimit);
        for (;;) {
            auto message = co_await session->receive();
            if (!message) break;
            // Named before awaiting: g++ 12 mishandles class prvalues inside co_await.
            auto processing = context->process(std::move(*message));
            auto reply = co_await std::move(processing);
            if (reply) sendEnvelope(*session, *reply);
            if (!authenticated && context->authenticated()) {
                authenticated = true;
                session->setReadLimit(kMessageLimit);
            }
            co_await session->waitForQueueBelow(kReadPauseBytes);
        }
        context->closeAllSessions();
    }

  private:
    const std::shared_ptr<Dispatcher> dispatcher_;
    const std::optional<Authenticator> authenticator_;
};

RelayConnector::RelayConnector(asio::any_io_executor executor, const std::string& url,
                               std::shared_ptr<Dispatcher> dispatcher, std::optional<Authenticator> authenticator)
    : link_(std::make_shared<Link>(std::move(executor), url, std::move(dispatcher), std::move(authenticator))) {}

RelayConnector::~RelayConnector() {
    link_->requestStop();
}

void RelayConnector::connect() { link_->connect(); }

asio::awaitable<void> RelayConnector::stop() { return link_->stop(); }

const std::string& RelayConnector::url() const { return link_->endpoint().url; }

}  // namespace harrowlin::agent
