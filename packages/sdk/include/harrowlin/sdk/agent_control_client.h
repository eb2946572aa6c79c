#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "harrowlin/protocol/file_messages.h"
#include "harrowlin/protocol/payload.h"
#include "harrowlin/sdk/async_queue.h"
#include "harrowlin/sdk/message_channel.h"

namespace harrowlin::sdk {

class TerminalSession;

// The client end of the control channel: requests with their replies matched by id, one-way
// messages, the typed commands, and terminal sessions. Made with create() and held by shared_ptr;
// every operation may be called from any number of coroutines at once. Operations are awaitables
// that the caller's executor resumes; the client's state, the receive loop of each connection and
// each operation's part that touches them run on a strand of the executor given to create().
//
// Failures are SDKError: notConnected without a connection, agent(<error>) when the agent answers
// "error", unexpectedResponse(<kind>) for a reply of another kind, disconnected when the connection
// ends or disconnect() is called while a request waits; a failed send throws the channel's error.
// A request has no time limit of its own: every operation honours Asio's per-operation
// cancellation instead (`co_await (client->ping() || timer)`), and ends at once with
// operation_aborted. A cancelled request is forgotten (its reply, when it comes, is dropped); a
// message already handed to the connection still goes out whole.
//
// With g++ 12, name a value of your own before awaiting a call that takes it when it is an
// aggregate or a lambda that captures a string or a shared_ptr (a message body for request(), an
// OnChunk); runOn in harrowlin/core/async.h says why. The SDK's own parameter types (RelayOptions
// and the rest) are safe however the call is written.
class AgentControlClient : public std::enable_shared_from_this<AgentControlClient> {
  public:
    // Download progress: the chunk's bytes, the bytes received so far including them, and the
    // file's size as the agent reported it with this chunk.
    using OnChunk = std::function<asio::awaitable<void>(protocol::Bytes data, std::int64_t received,
                                                        std::int64_t totalSize)>;

    static std::shared_ptr<AgentControlClient> create(asio::any_io_executor executor);
    // Closes the connection (without calling onDisconnect).
    ~AgentControlClient();
    AgentControlClient(const AgentControlClient&) = delete;
    AgentControlClient& operator=(const AgentControlClient&) = delete;

    // The agent's control port over TCP, with a 10 s connect time-out.
    asio::awaitable<void> connect(std::string host, std::uint16_t port);
    // A relay link; the token is appended to the URL as the query item "token". Returns once the
    // relay took the link; a refusal throws SDKError::relayRefused with its HTTP status.
    asio::awaitable<void> connectViaRelay(std::string url, std::optional<std::string> token,
                                          RelayOptions options = {});
    // Any channel. Opens it, then reads it until it ends. A connect that throws changes nothing;
    // one that succeeds closes the client's earlier channel, which fails only its own requests.
    asio::awaitable<void> connect(std::shared_ptr<MessageChannel> channel);
    // Closes the channel; waiting requests throw SDKError::disconnected and every terminal output
    // stream ends. onDisconnect is not called. Idempotent.
    void disconnect();

    // Called (on the client's strand) once each time a connection ends without
    // disconnect(); not for a channel that connecting again replaced. Set it before connecting.
    void setOnDisconnect(std::function<void()> onDisconnect);

    // Sends payload as a new request and returns the reply; an "error" reply throws
    // SDKError::agent.
    asio::awaitable<protocol::Payload> request(protocol::Payload payload);
    // Sends payload and returns once it is sent; a reply, if any comes, is dropped.
    asio::awaitable<void> sendOneWay(protocol::Payload payload);

    // --- Commands. Each sends one message and checks the kind of its reply.

    // The pairing handshake. A code that does not parse throws connectionFailed("invalid pairing
    // code") before anything is sent; a wrong one shows as SDKError::agent.
    asio::awaitable<void> authenticate(std::string pairingCode, std::string deviceID);

    asio::awaitable<protocol::FileListResult> listFiles(std::string path);
    asio::awaitable<void> moveFile(std::string from, std::string to);
    asio::awaitable<void> removeFile(std::string path);
    asio::awaitable<protocol::FileDownloadResult> downloadChunk(std::string path,
                                                                std::int64_t offset,
                                                                std::int64_t length);
    // Asks for chunkSize bytes at a time, one chunk in flight, each given to onChunk before the
    // next is asked for; ends after a chunk marked eof or an empty one.
    asio::awaitable<void> downloadFileStreaming(std::string path, std::int64_t chunkSize,
                                                OnChunk onChunk);
    // The whole file, in chunks of FileTransfer::chunkSize.
    asio::awaitable<protocol::Bytes> downloadFile(std::string path);
    asio::awaitable<void> uploadChunk(std::string path, protocol::Bytes data, std::int64_t offset,
                                      bool isFinal);
    // Sends data in chunks of chunkSize, each acknowledged before the next, the last marked final
    // (one empty final chunk for no data). A chunkSize below 1 throws std::invalid_argument before
    // anything is sent.
    asio::awaitable<void> uploadFile(std::string path, protocol::Bytes data,
                                     std::int64_t chunkSize = protocol::FileTransfer::chunkSize);

    asio::awaitable<protocol::TerminalRunResult> runCommand(
        std::string command, std::optional<std::string> shell = std::nullopt);

    asio::awaitable<void> moveMouse(double x, double y);
    asio::awaitable<void> click(double x, double y, protocol::MouseButton button);
    asio::awaitable<void> clickAtCursor(protocol::MouseButton button);
    asio::awaitable<void> setMouseButton(bool down, protocol::MouseButton button);
    asio::awaitable<void> moveMouseBy(double deltaX, double deltaY);
    asio::awaitable<void> sendMoveMouseBy(double deltaX, double deltaY);  // one-way
    asio::awaitable<void> pressKey(std::uint16_t keyCode, protocol::KeyAction action);
    asio::awaitable<void> typeText(std::string text);
    asio::awaitable<void> scroll(double deltaX, double deltaY);
    asio::awaitable<void> sendScroll(double deltaX, double deltaY);  // one-way
    asio::awaitable<void> drag(double fromX, double fromY, double toX, double toY,
                               protocol::MouseButton button);

    asio::awaitable<std::vector<protocol::DisplayInfo>> listDisplays();
    asio::awaitable<void> startStream(std::optional<std::int64_t> maxWidth = std::nullopt,
                                      std::optional<std::int64_t> maxHeight = std::nullopt,
                                      std::optional<protocol::VideoCodec> codec = std::nullopt,
                                      std::optional<std::uint32_t> displayID = std::nullopt);
    asio::awaitable<void> stopStream();

    asio::awaitable<protocol::ClipboardContent> getClipboard();
    asio::awaitable<void> setClipboardText(std::string text);
    asio::awaitable<void> setClipboardImage(protocol::Bytes png);
    asio::awaitable<void> setClipboardFile(std::string name, protocol::Bytes data);

    asio::awaitable<void> ping();
    // A single-use ticket for the media port.
    asio::awaitable<std::string> requestMediaTicket();

    // --- Terminal sessions.

    // Opens an interactive shell (the agent's default when shell is absent). Output and the exit
    // that come before the reply has been handled are kept for the session (4 MiB and 64 sessions
    // a connection at most). A terminal whose opening was cancelled is closed when its reply comes.
    asio::awaitable<std::shared_ptr<TerminalSession>> openTerminal(std::optional<std::string> shell,
                                                                   std::uint16_t cols,
                                                                   std::uint16_t rows);
    // Closes the session; its output stream ends once the reply came, whatever its kind. Unread
    // output of the session does not hold the reply back.
    asio::awaitable<void> closeTerminal(std::string sessionId);

  private:
    // A channel the client adopted, and whether its receive loop has ended.
    struct Adoption {
        std::shared_ptr<MessageChannel> channel;
        bool ended = false;
    };
    // One request in flight, registered before its message is sent: its requester already waits.
    struct Pending {
        const Adoption* adoption;
        net::Waiter<protocol::Payload> requester;
    };
    struct Sink {
        std::shared_ptr<AsyncQueue<protocol::Bytes>> output;
        const Adoption* adoption;
    };
    // What came for a session id that has no sink yet: its output in order, and whether it exited.
    struct Early {
        const Adoption* adoption;
        std::vector<protocol::Bytes> output;
        bool exited = false;
    };
    using Self = std::shared_ptr<AgentControlClient>;

    explicit AgentControlClient(asio::any_io_executor executor);

    // These run on the strand, as the receive loops do.
    static asio::awaitable<void> adopt(Self self, std::shared_ptr<MessageChannel> channel);
    static asio::awaitable<void> receiveLoop(std::weak_ptr<AgentControlClient> weak,
                                             std::shared_ptr<Adoption> adoption);
    static asio::awaitable<void> sendOneWayOnStrand(Self self, protocol::Bytes encoded);
    static asio::awaitable<std::shared_ptr<TerminalSession>> openTerminalOnStrand(
        Self self, std::optional<std::string> shell, std::uint16_t cols, std::uint16_t rows);
    static asio::awaitable<void> closeTerminalOnStrand(Self self, std::string sessionId);
    // Registers a request on the adopted channel and starts its send.
    void startRequest(std::shared_ptr<Adoption> adoption, std::string key, protocol::Bytes encoded,
                      net::Waiter<protocol::Payload> requester);
    // Sends a request; a failed send fails its requester. One that was not registered (its
    // connection had ended) is failed in any case.
    static asio::awaitable<void> sendRequest(Self self, std::shared_ptr<Adoption> adoption,
                                             std::string key, protocol::Bytes encoded,
                                             net::Waiter<protocol::Payload> unregistered);

    // Any executor: sends payload on adoption's channel (the current one when null, else
    // notConnected) and returns its reply; an "error" reply throws SDKError::agent.
    static asio::awaitable<protocol::Payload> exchange(Self self,
                                                       std::shared_ptr<Adoption> adoption,
                                                       protocol::Payload payload);
    // On the strand.
    std::shared_ptr<Adoption> currentAdoption();
    // Hands one message of the adopted channel on: a reply to its requester, terminal output and
    // exit to the session's stream (or kept for it until its open reply is handled).
    void ingest(const protocol::Bytes& message, const std::shared_ptr<Adoption>& adoption);
    // Keeps output (or, without data, the exit) of a session not registered yet, within the bounds
    // of what is kept so.
    void keepEarly(const Adoption* adoption, const std::string& sessionId,
                   const protocol::Bytes* data);
    // Takes out what was kept for the session.
    std::optional<Early> takeEarly(const std::string& sessionId);
    // Asks the agent to close a session nobody reads any more; its reply is dropped.
    void closeAbandonedSession(const std::shared_ptr<Adoption>& adoption,
                               const std::string& sessionId);
    // Ends the requests and terminal streams of adoption (of every one when it is null) with error.
    void failAllPending(const Adoption* adoption, const std::exception_ptr& error);

    const asio::any_io_executor executor_;
    // The client's state below lives on it; every operation runs its part that reads or changes
    // the state there.
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<Adoption> adoption_;
    std::unordered_map<std::string, Pending> pending_;
    std::unordered_map<std::string, Sink> terminalSinks_;
    std::unordered_map<std::string, Early> early_;
    std::size_t earlyBytes_ = 0;  // of early_'s output
    std::function<void()> onDisconnect_;
};

// An interactive shell the agent runs for this client: its output as a stream, and the operations
// to type into it, resize and close it. Holds its client. Dropping the session neither closes the
// remote shell nor ends the stream.
class TerminalSession {
  public:
    TerminalSession(std::string id, AsyncStream<protocol::Bytes> output,
                    std::shared_ptr<AgentControlClient> client);

    // The agent's session id.
    const std::string& id() const { return id_; }
    // Each "terminal.output" as one element, in order; ends when the shell exits, when the session
    // is closed, or when the connection ends. One consumer. Unread output never holds back replies
    // or other sessions: once more than 64 MiB of it waits, the stream fails with
    // SDKError::connectionFailed and the agent is asked to close the session (its memory is let
    // go). Dropping the session (or moving the stream out and dropping it) lets go of what waits.
    AsyncStream<protocol::Bytes>& output() { return output_; }

    // One-way: typed bytes, typed text (its UTF-8 bytes), a new window size.
    asio::awaitable<void> send(protocol::Bytes data);
    asio::awaitable<void> sendText(std::string text);
    asio::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows);
    // client->closeTerminal(id()).
    asio::awaitable<void> close();

  private:
    const std::string id_;
    AsyncStream<protocol::Bytes> output_;
    const std::shared_ptr<AgentControlClient> client_;
};

}  // namespace harrowlin::sdk
