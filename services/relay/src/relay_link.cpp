#include "relay_link.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <span>
#include <utility>

#include "harrowlin/net/link_timeouts.h"
#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/envelope.h"

namespace harrowlin::relay {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Control messages pass through in pieces of at most this size, each forwarded as it arrives:
// a link holds no more than one piece of what it reads, whatever the message's size.
constexpr std::size_t kPieceBytes = 64 * 1024;
// A message under way that brings less than this in an idle time-out is too slow to wait for:
// trickling bytes do not keep a link alive.
constexpr std::size_t kMinProgressBytes = 16 * 1024;

// Whether a media record (meta length, meta, payload length, payload) says it is a key frame;
// anything unreadable counts as not one. Only the meta is decoded: the payload, the bulk of the
// record, is neither read nor copied on the way to the viewers.
bool isKeyframeRecord(const std::string& record) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
    if (bytes.size() < 4) return false;
    const std::size_t metaLength = protocol::big_endian::readUInt32(bytes.data());
    if (metaLength > bytes.size() - 4) return false;
    try {
        return protocol::decodeScreenFrameMeta(bytes.subspan(4, metaLength)).isKeyframe;
    } catch (const protocol::DecodingError&) {
        return false;
    }
}

// A viewer that fell behind skips to the next key frame; a control link's producer, the peer's
// reader, pauses while it is backlogged(); an agent's media link is never written to.
net::WriteQueueBounds queueBounds(const RelayLimits& limits, Role role) {
    if (isMedia(role)) {
        return {.maxEntries = limits.mediaQueueFrames,
                .maxBytes = limits.mediaQueueBytes,
                .overflow = net::Overflow::skipToKeyframe};
    }
    return {.maxBytes = limits.controlQueueBytes, .overflow = net::Overflow::pauseProducer};
}

}  // namespace

Link::Link(RelayServer::State& server, Socket socket, Role role, std::string room,
           std::string address)
    : server_(server),
      socket_(std::move(socket)),
      wake_(server.io.get_executor()),
      role_(role),
      room_(std::move(room)),
      address_(std::move(address)),
      queue_(queueBounds(server.config.limits, role), [this](Queued& next) { write(next); }) {}

asio::awaitable<void> Link::run(std::shared_ptr<Link> self) {
    // Named before awaiting (runOn in harrowlin/core/async.h says why).
    if (isMedia(self->role_)) {
        auto reading = self->readRecords();
        co_await std::move(reading);
    } else {
        auto reading = self->readPieces();
        co_await std::move(reading);
    }
}

void Link::push(Message piece, bool last) {
    if (closing_) return;
    queue_.push({std::move(piece), last});
}

void Link::pushMedia(const Message& record, bool isKeyframe) {
    if (closing_) return;
    queue_.push({record, true}, isKeyframe);
}

bool Link::backlogged() const {
    return queue_.waitingBytes() > server_.config.limits.controlQueueBytes;
}

void Link::close(CloseCode code, std::string reason, std::string_view wire) {
    if (closing_) return;
    leave(std::move(reason));
    visit([&](auto& ws) {
        ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), wire),
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (ec) self->socket_.drop();
                       });
    });
}

void Link::abort(std::string reason) {
    if (!closing_) leave(std::move(reason));
    socket_.drop();
}

// Marks the link as ending, drops what waits to be written and a record under way, and takes it
// out of its room; a reader waiting for its peer resumes and ends.
void Link::leave(std::string reason) {
    closing_ = true;
    leaveReason_ = std::move(reason);
    server_.dropped(queue_.queuedBytes());
    queue_.close();
    releaseRecord();
    server_.rooms.leave(*this);
    wake();
}

bool Link::writeStalled(Clock::time_point now) {
    if (!queue_.writing()) return false;
    const std::size_t unsent = socket_.unsentBytes();
    if (unsent != lastUnsent_) {
        lastUnsent_ = unsent;
        lastProgress_ = now;
    }
    return now - lastProgress_ > server_.config.limits.writeStallTimeout;
}

bool Link::tooSlow(Clock::time_point now) {
    if (!unfinished_ || waiting_) {
        progressSince_ = now;
        progressBytes_ = 0;
        return false;
    }
    if (now - progressSince_ < server_.config.limits.idleTimeout) return false;
    const bool slow = progressBytes_ < kMinProgressBytes;
    progressSince_ = now;
    progressBytes_ = 0;
    return slow;
}

bool Link::waitedTooLongForAgent(Clock::time_point now) const {
    return waitingForAgentSince_ &&
           now - *waitingForAgentSince_ > server_.config.limits.idleTimeout;
}

// Ends the reader with the reason the read failed. A peer that left a write of ours pending
// while it fell silent stopped reading rather than merely going quiet.
void Link::ended(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) {
        const auto code = visit([](auto& ws) { return ws.reason().code; });
        abort("closed " + std::to_string(code));
    } else if (ec == beast::error::timeout) {
        abort(queue_.writing() ? "it stopped reading" : "timed out");
    } else {
        abort(ec.message());
    }
}

asio::awaitable<Link::Piece> Link::readPiece(beast::flat_buffer& buffer) {
    auto readOp = visit([&](auto& ws) { return ws.async_read_some(buffer, kPieceBytes, kTuple); });
    auto [ec, n] = co_await std::move(readOp);
    if (ec) co_return Piece{ec, n, false, false};
    co_return Piece{ec, n, visit([](auto& ws) { return ws.is_message_done(); }),
                    visit([](auto& ws) { return ws.got_text(); })};
}

// A control link: every piece goes to the peer as it arrives, so that a large message never
// sits whole in the relay. Text is not part of the protocol and is dropped.
asio::awaitable<void> Link::readPieces() {
    beast::flat_buffer buffer;
    for (;;) {
        auto reading = readPiece(buffer);
        const auto [ec, n, last, text] = co_await std::move(reading);
        if (ec) {
            ended(ec);
            co_return;
        }
        unfinished_ = !last;
        progressBytes_ += n;
        if (text) {
            buffer.consume(buffer.size());
            continue;
        }
        auto piece = std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        // Named before awaiting (runOn in harrowlin/core/async.h says why).
        auto forwarding = forward(std::move(piece), last);
        co_await std::move(forwarding);
    }
}

// A media link: the agent's records go whole to every viewer; a viewer has nothing to say. A
// record is gathered from pieces within the relay's budget for unfinished records, so that no
// link holds more than it has sent, and the link waits while the budget is full.
asio::awaitable<void> Link::readRecords() {
    beast::flat_buffer buffer;
    for (;;) {
        auto reading = readPiece(buffer);
        const auto [ec, n, last, text] = co_await std::move(reading);
        if (ec) {
            ended(ec);
            co_return;
        }
        if (text || role_ == Role::clientMedia) {
            buffer.consume(buffer.size());
            continue;
        }
        unfinished_ = !last;
        progressBytes_ += n;
        for (bool paused = false; !closing_ && !reserveRecord(record_.size() + buffer.size());
             paused = true) {
            // A paused reader cannot see its peer leave: unless room comes, the slow-progress
            // check ends it one idle time-out after the pause began.
            if (!paused) {
                progressSince_ = Clock::now();
                progressBytes_ = 0;
            }
            server_.waitForRecordRoom(shared_from_this());
            auto waiting = wait(false);
            co_await std::move(waiting);
        }
        if (closing_) {
            buffer.consume(buffer.size());
            continue;
        }
        const auto data = buffer.data();
        record_.append(static_cast<const char*>(data.data()), data.size());
        buffer.consume(buffer.size());
        if (!last) continue;
        // The record leaves the budget for the viewers' queues, which have bounds of their own.
        auto record = std::make_shared<const std::string>(std::move(record_));
        releaseRecord();
        server_.rooms.broadcast(room_, record, [&] { return isKeyframeRecord(*record); });
    }
}

// Makes room in the record under way for `needed` bytes in all, within the relay's budget:
// false when the budget has no room for it. Grows by doubling, as far as a record may reach,
// into a buffer of exactly the size counted.
bool Link::reserveRecord(std::size_t needed) {
    if (needed <= record_.capacity()) return true;
    const std::size_t ceiling = server_.config.limits.maxRecordBytes;
    const std::size_t capacity = std::max(needed, std::min(2 * record_.capacity(), ceiling));
    if (!server_.takeRecordBytes(capacity - recordHeld_)) return false;
    std::string grown;
    grown.reserve(capacity);
    grown.append(record_);
    record_.swap(grown);
    recordHeld_ = capacity;
    return true;
}

// Frees the record under way, if any, and gives its bytes back to the budget.
void Link::releaseRecord() {
    record_ = std::string();
    const std::size_t held = std::exchange(recordHeld_, 0);
    if (held > 0) server_.releaseRecordBytes(held);
}

// Hands a piece of a control message to the peer, waiting for a client's agent to arrive and
// for a backlogged peer to drain.
asio::awaitable<void> Link::forward(Message piece, bool last) {
    for (;;) {
        if (closing_) co_return;
        if (Link* peer = server_.rooms.peerOf(*this)) {
            peer->push(std::move(piece), last);
            while (!closing_ && server_.rooms.peerOf(*this) == peer && peer->backlogged()) {
                auto waiting = wait(true);
                co_await std::move(waiting);
            }
            co_return;
        }
        // The agent's output has nobody to go to once its client left.
        if (role_ == Role::agentControl) co_return;
        // Not reading, this link would not notice its client going away; the sweep ends the
        // wait instead once it lasts longer than the idle time-out.
        waitingForAgentSince_ = Clock::now();
        auto waiting = wait(true);
        co_await std::move(waiting);
        waitingForAgentSince_.reset();
    }
}

// Pauses the reader. The keep-alive pings need a reader to see their answers, so they are
// off meanwhile: a pause must not end a link whose peer is alive. What the pause waits for
// is bounded elsewhere (a peer's stalled write, the wait for an agent, the slow-progress check
// for a record that waits for room). forPeer: a pause for the peer, which is not the link's
// own slowness.
asio::awaitable<void> Link::wait(bool forPeer) {
    const auto& limits = server_.config.limits;
    const auto timeouts = [&](bool keepAlive) {
        return net::linkTimeouts(limits.handshakeTimeout, limits.idleTimeout, keepAlive);
    };
    visit([&](auto& ws) { ws.set_option(timeouts(false)); });
    waiting_ = forPeer;
    co_await wake_.wait();
    waiting_ = false;
    visit([&](auto& ws) { ws.set_option(timeouts(true)); });
}

void Link::write(Queued& next) {
    lastProgress_ = Clock::now();
    lastUnsent_ = socket_.unsentBytes();
    visit([&](auto& ws) {
        ws.async_write_some(next.last, asio::buffer(*next.bytes),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->wrote(ec); });
    });
}

void Link::wrote(const boost::system::error_code& ec) {
    if (ec) {
        server_.dropped(queue_.queuedBytes());
        queue_.completed(ec);
        abort(ec.message());
        return;
    }
    // A peer paused on this link's backlog may go on: counted before the next write starts.
    const bool backlogged = this->backlogged();
    queue_.completed(ec);
    if (!backlogged) {
        if (Link* peer = server_.rooms.peerOf(*this)) peer->wake();
    }
}
}  // namespace harrowlin::relay
