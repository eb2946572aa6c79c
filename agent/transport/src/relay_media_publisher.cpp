#include "harrowlin/transport/relay_media_publisher.h"

#include <exception>

#include "harrowlin/protocol/media_frame.h"
#include "relay_link.h"

namespace harrowlin::agent {

namespace {

relay_link::Limits mediaLimits(const RelayMediaLimits& media) {
    relay_link::Limits limits;
    limits.maxQueuedMessages = media.maxQueuedFrames;
    limits.maxQueuedBytes = media.maxQueuedBytes;
    limits.skipToKeyframe = true;
    // The relay sends nothing on this link; anything large is not ours.
    limits.maxMessageBytes = 64 * 1024;
    return limits;
}

}  // namespace

class RelayMediaPublisher::Link final : public relay_link::Link {
  public:
    using relay_link::Link::Link;

  protected:
    // Nothing comes on the media link; reading answers the relay's pings and sees its close.
    asio::awaitable<void> serve(std::shared_ptr<relay_link::Session> session) override {
        for (;;) {
            const auto message = co_await session->receive();
            if (!message) break;
        }
    }
};

RelayMediaPublisher::RelayMediaPublisher(asio::any_io_executor executor, const std::string& url,
                                         RelayMediaLimits limits, RelayAccess access)
    : link_(std::make_shared<Link>(std::move(executor), relay_link::parseEndpoint(url),
                                   mediaLimits(limits), "relay media publisher",
                                   AgentLog("relay-media"), std::move(access))) {}

RelayMediaPublisher::~RelayMediaPublisher() {
    link_->requestStop();
}

void RelayMediaPublisher::connect() {
    link_->connect();
}

asio::awaitable<void> RelayMediaPublisher::stop() {
    return link_->stop();
}

const std::string& RelayMediaPublisher::url() const {
    return link_->endpoint().url;
}

void RelayMediaPublisher::broadcast(const protocol::MediaFrame& frame) {
    auto session = link_->current();
    if (!session) return;
    try {
        session->send(
            std::make_shared<const protocol::Bytes>(protocol::MediaFrameCodec::encode(frame)),
            frame.meta.isKeyframe);
    } catch (const std::exception&) {
        // A frame beyond what a record can carry, or no memory: this frame is lost.
    }
}

}  // namespace harrowlin::agent
