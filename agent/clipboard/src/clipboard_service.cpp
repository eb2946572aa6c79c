#include "harrowlin/clipboard/clipboard_service.h"

namespace harrowlin::agent {

ClipboardService::ClipboardService(std::shared_ptr<PasteboardAccess> pasteboard)
    : pasteboard_(std::move(pasteboard)) {}

ClipboardService::~ClipboardService() = default;

asio::awaitable<void> ClipboardService::start() {
    log_.info("clipboard-service started");
    co_return;
}

asio::awaitable<void> ClipboardService::stop() {
    log_.info("clipboard-service stopped");
    co_return;
}

ClipboardService::ClipboardSnapshot ClipboardService::readNow() {
    // From when the read starts, not when it was queued: the reads waiting behind a slow one
    // still get their time.
    const ReadDeadline deadline = std::chrono::steady_clock::now() + kReadTimeLimit;
    // A copied file usually comes with its name as text too: the file wins.
    if (auto file = pasteboard_->readFile(deadline); file && !file->data.empty())
        return {ClipboardSnapshot::File{std::move(file->name), std::move(file->data)}};
    if (auto text = pasteboard_->readText(deadline); text && !text->empty())
        return {ClipboardSnapshot::Text{std::move(*text)}};
    if (auto png = pasteboard_->readImagePNG(deadline); png && !png->empty())
        return {ClipboardSnapshot::Image{std::move(*png)}};
    return {ClipboardSnapshot::Empty{}};
}

asio::awaitable<ClipboardService::ClipboardSnapshot> ClipboardService::read() {
    return runOn(queue_.executor(), [this] { return readNow(); });
}

// The writes hop with named function objects: see runOn about lambdas owning strings.
asio::awaitable<void> ClipboardService::writeText(std::string text) {
    auto work = [this, text = std::move(text)] { pasteboard_->writeText(text); };
    co_await runOn(queue_.executor(), std::move(work));
}

asio::awaitable<void> ClipboardService::writeImage(protocol::Bytes data) {
    auto work = [this, data = std::move(data)] { pasteboard_->writeImagePNG(data); };
    co_await runOn(queue_.executor(), std::move(work));
}

asio::awaitable<void> ClipboardService::writeFile(std::string name, protocol::Bytes data) {
    auto work = [this, name = std::move(name), data = std::move(data)] {
        pasteboard_->writeFile(name, data);
    };
    co_await runOn(queue_.executor(), std::move(work));
}

}  // namespace harrowlin::agent
