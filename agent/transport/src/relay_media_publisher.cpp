#include "harrowlin/transport/relay_media_publisher.h"

#include <exception>

#include "harrowlin/protocol/media_frame.h"
#include "relay_uplink.h"

namespace harrowlin::agent {

namespace {

relay_uplink::Limits mediaLimits(const RelayMediaLimits& media) {
    relay_uplink::Limits limits;
    limits.maxQueuedMessages = media.maxQueuedFrames;
    limits.maxQueuedBytes = media.maxQueuedBytes;
    limits.skipToKeyframe = true;
    // The relay sends nothing on this link; anything large is not ours.
    limits.maxMessageBytes = 64 * 1024;
    return limits;
}

}  // namespace

class RelayMediaPublisher::Uplink final : public relay_uplink::Uplink {
  public:
    using relay_uplink::Uplink::Uplink;

  protected:
    // Nothing comes on the media link; reading answers the relay's pings and sees its close.
    asio::awaitable<void> serve(std::shared_ptr<relay_uplink::Connection> connection) override {
        for (;;) {
            const auto message = co_await connection->receive();
            if (!message) break;
        }
    }
};

RelayMediaPublisher::RelayMediaPublisher(asio::any_io_executor executor, const std::string& url,
                                         RelayMediaLimits limits, RelayAccess access)
    : uplink_(std::make_shared<Uplink>(std::move(executor), relay_uplink::parseEndpoint(url),
                                       mediaLimits(limits), "relay media publisher",
                                       AgentLog("relay-media"), std::move(access))) {}

RelayMediaPublisher::~RelayMediaPublisher() {
    uplink_->requestStop();
}

void RelayMediaPublisher::connect() {
    uplink_->connect();
}

asio::awaitable<void> RelayMediaPublisher::stop() {
    return uplink_->stop();
}

const std::string& RelayMediaPublisher::url() const {
    return uplink_->endpoint().url;
}

void RelayMediaPublisher::broadcast(const protocol::MediaFrame& frame) {
    auto connection = uplink_->current();
    if (!connection) return;
    try {
        connection->send(
            std::make_shared<const protocol::Bytes>(protocol::MediaFrameCodec::encode(frame)),
            frame.meta.isKeyframe);
    } catch (const std::exception&) {
        // A frame beyond what a record can carry, or no memory: this frame is lost.
    }
}

}  // namespace harrowlin::agent
