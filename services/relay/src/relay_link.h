#pragma once

// One upgraded WebSocket link of the relay, a member of its room.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harrowlin/net/event.h"
#include "harrowlin/net/websocket_stream.h"
#include "harrowlin/net/write_queue.h"
#include "relay_server_state.h"

namespace harrowlin::relay {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// What holding a queued piece costs beside its bytes: the shared string with its control block
// and heap headers, and the queue's own slot.
inline constexpr std::size_t kQueuedOverheadBytes = 128;

// A piece of a control message or a media record on its way to the peer. Its size is what it
// costs to hold, so that the queue's bounds are bounds on memory however small the pieces.
struct Queued {
    Message bytes;
    bool last;  // ends its message
    std::size_t size() const { return bytes->capacity() + kQueuedOverheadBytes; }
};

// One upgraded WebSocket link, plain or TLS: a reader coroutine and a write queue with one write
// in flight. On the io_context's thread.
class Link : public std::enable_shared_from_this<Link> {
  public:
    using Clock = std::chrono::steady_clock;
    using Socket = net::WebSocket;

    Link(RelayServer::State& server, Socket socket, Role role, std::string room,
         std::string address);

    Role role() const { return role_; }
    const std::string& room() const { return room_; }
    // The peer's address, for the log.
    const std::string& address() const { return address_; }
    bool closing() const { return closing_; }

    // Reads the link until it ends: control messages in pieces, media records whole.
    static asio::awaitable<void> run(std::shared_ptr<Link> self);

    // Queues a piece of a control message; `last` ends the message.
    void push(Message piece, bool last);

    // Queues a media record; a viewer that fell behind skips to the next key frame.
    void pushMedia(const Message& record, bool isKeyframe);

    // A new stream starts at its key frame.
    void awaitKeyframe() { queue_.awaitKeyframe(); }

    bool backlogged() const;

    // What waits to be written to the peer, as the queue counts it.
    std::size_t queuedBytes() const { return queue_.queuedBytes(); }

    // Resumes the reader if it waits for its peer.
    void wake() { wake_.notify(); }

    // Closes the link with a closing handshake (bounded by the handshake time-out). reason: why,
    // for the log; wire: the close reason's text for the peer.
    void close(CloseCode code, std::string reason = "closed by the relay",
               std::string_view wire = {});

    // Ends the link without a handshake: it failed, or its peer stopped reading.
    void abort(std::string reason);

    // Why the link left, for the log.
    const std::string& leaveReason() const { return leaveReason_; }

    // Whether the peer took nothing of the pending write for the stall time-out. A large
    // message on a slow link is written for long without being stalled: any change in what the
    // system still holds to send counts as progress.
    bool writeStalled(Clock::time_point now);

    // Whether a message under way brought less than kMinProgressBytes in the last idle time-out
    // while it was read (a pause for the peer does not count). Called by the sweep.
    bool tooSlow(Clock::time_point now);

    bool waitedTooLongForAgent(Clock::time_point now) const;

  private:
    // Runs f on the WebSocket stream, whichever kind it is.
    template <class F>
    decltype(auto) visit(F&& f) {
        return socket_.visit(std::forward<F>(f));
    }

    void leave(std::string reason);
    void ended(const boost::system::error_code& ec);
    // One piece of the peer's current message, at most kPieceBytes, into buffer: whether it ends
    // the message and whether the message is text. On the link's strand.
    struct Piece {
        boost::system::error_code ec;
        std::size_t bytes;
        bool last;
        bool text;
    };
    asio::awaitable<Piece> readPiece(boost::beast::flat_buffer& buffer);
    asio::awaitable<void> readPieces();
    asio::awaitable<void> readRecords();
    asio::awaitable<void> forward(Message piece, bool last);
    bool reserveRecord(std::size_t needed);
    void releaseRecord();
    asio::awaitable<void> wait(bool forPeer);
    void write(Queued& next);
    void wrote(const boost::system::error_code& ec);

    RelayServer::State& server_;
    Socket socket_;
    net::Event wake_;  // the reader waits on it for its peer
    const Role role_;
    const std::string room_;
    const std::string address_;
    bool closing_ = false;
    std::string leaveReason_;

    net::WriteQueue<Queued> queue_;
    Clock::time_point lastProgress_;
    std::size_t lastUnsent_ = 0;
    std::optional<Clock::time_point> waitingForAgentSince_;
    std::string record_;          // an agent's media record while it arrives
    std::size_t recordHeld_ = 0;  // what record_ takes of the relay's budget for them
    bool waiting_ = false;        // the reader waits for its peer
    bool unfinished_ = false;     // a message is being read
    Clock::time_point progressSince_ = Clock::now();
    std::size_t progressBytes_ = 0;
};

}  // namespace harrowlin::relay
