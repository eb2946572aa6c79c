// The typed commands of the control client: each builds one body, sends it, and checks the kind
// of the reply. Awaitables are named before they are awaited (runOn in harrowlin/core/async.h
// says why).

#include <algorithm>
#include <stdexcept>

#include "harrowlin/protocol/auth_crypto.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/sdk/agent_control_client.h"
#include "harrowlin/sdk/sdk_error.h"

namespace harrowlin::sdk {

using protocol::MessageType;
using protocol::Payload;

namespace {

// The reply when it is of the expected kind; SDKError::unexpectedResponse otherwise.
asio::awaitable<Payload> expect(std::shared_ptr<AgentControlClient> client, Payload payload,
                                MessageType expected) {
    auto op = client->request(std::move(payload));
    auto reply = co_await std::move(op);
    if (reply.messageType() != expected) throw SDKError::unexpectedResponse(reply.messageType());
    co_return reply;
}

asio::awaitable<void> expectAck(std::shared_ptr<AgentControlClient> client, Payload payload) {
    auto op = expect(std::move(client), std::move(payload), MessageType::ack);
    co_await std::move(op);
}

}  // namespace

asio::awaitable<void> AgentControlClient::authenticate(std::string pairingCode,
                                                       std::string deviceID) {
    const auto secret = protocol::PairingSecret::fromCode(pairingCode);
    if (!secret) throw SDKError::connectionFailed("invalid pairing code");
    auto begin = expect(shared_from_this(), Payload::authBegin({std::move(deviceID)}),
                        MessageType::authChallenge);
    const auto challenge = co_await std::move(begin);
    auto mac =
        protocol::AuthCrypto::mac(secret->data, challenge.get<protocol::AuthChallenge>().nonce);
    auto complete = expectAck(shared_from_this(), Payload::authComplete({std::move(mac)}));
    co_await std::move(complete);
}

asio::awaitable<protocol::FileListResult> AgentControlClient::listFiles(std::string path) {
    auto op = expect(shared_from_this(), Payload::fileList({std::move(path)}),
                     MessageType::fileListResult);
    const auto reply = co_await std::move(op);
    co_return reply.get<protocol::FileListResult>();
}

asio::awaitable<void> AgentControlClient::moveFile(std::string from, std::string to) {
    auto op = expectAck(shared_from_this(), Payload::fileMove({std::move(from), std::move(to)}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::removeFile(std::string path) {
    auto op = expectAck(shared_from_this(), Payload::fileRemove({std::move(path)}));
    co_await std::move(op);
}

asio::awaitable<protocol::FileDownloadResult> AgentControlClient::downloadChunk(
    std::string path, std::int64_t offset, std::int64_t length) {
    auto op = expect(shared_from_this(), Payload::fileDownload({std::move(path), offset, length}),
                     MessageType::fileDownloadResult);
    auto reply = co_await std::move(op);
    // The reply is ours alone: its body (and the chunk's bytes) move out instead of being copied.
    co_return std::move(
        const_cast<protocol::FileDownloadResult&>(reply.get<protocol::FileDownloadResult>()));
}

asio::awaitable<void> AgentControlClient::downloadFileStreaming(std::string path,
                                                                std::int64_t chunkSize,
                                                                OnChunk onChunk) {
    auto self = shared_from_this();
    std::int64_t received = 0;
    for (;;) {
        auto ask = downloadChunk(path, received, chunkSize);
        auto chunk = co_await std::move(ask);
        received += static_cast<std::int64_t>(chunk.data.size());
        const bool last = chunk.eof || chunk.data.empty();
        auto deliver = onChunk(std::move(chunk.data), received, chunk.totalSize);
        co_await std::move(deliver);
        if (last) co_return;
    }
}

asio::awaitable<protocol::Bytes> AgentControlClient::downloadFile(std::string path) {
    protocol::Bytes file;
    OnChunk append = [&file](protocol::Bytes data, std::int64_t,
                             std::int64_t) -> asio::awaitable<void> {
        if (file.empty()) {
            file = std::move(data);
        } else {
            file.insert(file.end(), data.begin(), data.end());
        }
        co_return;
    };
    auto op = downloadFileStreaming(std::move(path), protocol::FileTransfer::chunkSize,
                                    std::move(append));
    co_await std::move(op);
    co_return file;
}

asio::awaitable<void> AgentControlClient::uploadChunk(std::string path, protocol::Bytes data,
                                                      std::int64_t offset, bool isFinal) {
    auto op = expectAck(shared_from_this(),
                        Payload::fileUpload({std::move(path), std::move(data), offset, isFinal}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::uploadFile(std::string path, protocol::Bytes data,
                                                     std::int64_t chunkSize) {
    // Zero would send empty chunks without end, a negative size offsets out of range.
    if (chunkSize < 1) throw std::invalid_argument("upload chunk size must be at least 1");
    auto self = shared_from_this();
    const auto total = static_cast<std::int64_t>(data.size());
    if (total == 0) {
        auto op = uploadChunk(path, {}, 0, true);
        co_await std::move(op);
        co_return;
    }
    for (std::int64_t offset = 0;;) {
        // Written as a difference: offset + chunkSize may not fit in 64 bits.
        const bool isFinal = chunkSize >= total - offset;
        const std::int64_t end = isFinal ? total : offset + chunkSize;
        protocol::Bytes part(data.begin() + offset, data.begin() + end);
        auto op = uploadChunk(path, std::move(part), offset, isFinal);
        co_await std::move(op);
        if (isFinal) co_return;
        offset = end;
    }
}

asio::awaitable<protocol::TerminalRunResult> AgentControlClient::runCommand(
    std::string command, std::optional<std::string> shell) {
    auto op =
        expect(shared_from_this(), Payload::terminalRun({std::move(command), std::move(shell)}),
               MessageType::terminalRunResult);
    const auto reply = co_await std::move(op);
    co_return reply.get<protocol::TerminalRunResult>();
}

asio::awaitable<void> AgentControlClient::moveMouse(double x, double y) {
    auto op = expectAck(shared_from_this(), Payload::inputMouseMove({{x, y}}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::click(double x, double y, protocol::MouseButton button) {
    auto op = expectAck(shared_from_this(), Payload::inputClick({protocol::Point{x, y}, button}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::clickAtCursor(protocol::MouseButton button) {
    auto op = expectAck(shared_from_this(), Payload::inputClick({std::nullopt, button}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::setMouseButton(bool down, protocol::MouseButton button) {
    auto op =
        expectAck(shared_from_this(), Payload::inputMouseButton({std::nullopt, button, down}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::moveMouseBy(double deltaX, double deltaY) {
    auto op = expectAck(shared_from_this(), Payload::inputMouseMoveBy({deltaX, deltaY}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::sendMoveMouseBy(double deltaX, double deltaY) {
    auto op = sendOneWay(Payload::inputMouseMoveBy({deltaX, deltaY}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::pressKey(std::uint16_t keyCode,
                                                   protocol::KeyAction action) {
    auto op = expectAck(shared_from_this(), Payload::inputKey({keyCode, action}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::typeText(std::string text) {
    auto op = expectAck(shared_from_this(), Payload::inputText({std::move(text)}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::scroll(double deltaX, double deltaY) {
    auto op = expectAck(shared_from_this(), Payload::inputScroll({deltaX, deltaY}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::sendScroll(double deltaX, double deltaY) {
    auto op = sendOneWay(Payload::inputScroll({deltaX, deltaY}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::drag(double fromX, double fromY, double toX, double toY,
                                               protocol::MouseButton button) {
    auto op =
        expectAck(shared_from_this(), Payload::inputDrag({{fromX, fromY}, {toX, toY}, button}));
    co_await std::move(op);
}

asio::awaitable<std::vector<protocol::DisplayInfo>> AgentControlClient::listDisplays() {
    auto op =
        expect(shared_from_this(), Payload::screenListDisplays({}), MessageType::screenDisplayList);
    const auto reply = co_await std::move(op);
    co_return reply.get<protocol::DisplayListResult>().displays;
}

asio::awaitable<void> AgentControlClient::startStream(std::optional<std::int64_t> maxWidth,
                                                      std::optional<std::int64_t> maxHeight,
                                                      std::optional<protocol::VideoCodec> codec,
                                                      std::optional<std::uint32_t> displayID) {
    auto op = expectAck(shared_from_this(),
                        Payload::screenCaptureFrame({protocol::CaptureMode::startStream, maxWidth,
                                                     maxHeight, codec, displayID}));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::stopStream() {
    protocol::CaptureFrameRequest stop;
    stop.mode = protocol::CaptureMode::stopStream;
    auto op = expectAck(shared_from_this(), Payload::screenCaptureFrame(stop));
    co_await std::move(op);
}

asio::awaitable<protocol::ClipboardContent> AgentControlClient::getClipboard() {
    auto op = expect(shared_from_this(), Payload::clipboardGet({}), MessageType::clipboardContent);
    const auto reply = co_await std::move(op);
    co_return reply.get<protocol::ClipboardContent>();
}

asio::awaitable<void> AgentControlClient::setClipboardText(std::string text) {
    auto op =
        expectAck(shared_from_this(),
                  Payload::clipboardSet(protocol::ClipboardContent::fromText(std::move(text))));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::setClipboardImage(protocol::Bytes png) {
    auto op =
        expectAck(shared_from_this(),
                  Payload::clipboardSet(protocol::ClipboardContent::fromImage(std::move(png))));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::setClipboardFile(std::string name, protocol::Bytes data) {
    auto op =
        expectAck(shared_from_this(), Payload::clipboardSet(protocol::ClipboardContent::fromFile(
                                          std::move(name), std::move(data))));
    co_await std::move(op);
}

asio::awaitable<void> AgentControlClient::ping() {
    auto op = expectAck(shared_from_this(), Payload::ping({}));
    co_await std::move(op);
}

asio::awaitable<std::string> AgentControlClient::requestMediaTicket() {
    auto op = expect(shared_from_this(), Payload::mediaTicket({}), MessageType::mediaTicketResult);
    const auto reply = co_await std::move(op);
    co_return reply.get<protocol::MediaTicketResult>().token;
}

}  // namespace harrowlin::sdk
