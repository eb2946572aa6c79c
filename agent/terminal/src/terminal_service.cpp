#include "harrowlin/terminal/terminal_service.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include "harrowlin/core/child_process.h"
#include "harrowlin/protocol/utf8.h"

namespace harrowlin::agent {
namespace {

// Drops a character that the output limit cut short: the bytes after the last lead byte, when
// fewer than that lead byte announces.
void dropCutCharacter(std::string& text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(size, 4); ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (back < length) text.resize(size - back);
        return;
    }
}

std::string decode(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (text.size() == TerminalService::kMaxOutputBytes) dropCutCharacter(text);
    if (!protocol::utf8::isValid(text)) text.clear();
    return text;
}

}  // namespace

TerminalService::TerminalService(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {}

asio::awaitable<void> TerminalService::start() {
    return runOn(queue_.executor(), [this] {
        {
            std::lock_guard lock(mutex_);
            stopped_ = false;
        }
        log_.info("terminal-service started");
    });
}

asio::awaitable<void> TerminalService::stop() {
    // At once, not on the queue: a running command holds the queue until it ends.
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        if (running_) running_->cancel();
    }
    return runOn(queue_.executor(), [this] { log_.info("terminal-service stopped"); });
}

asio::awaitable<TerminalService::CommandResult> TerminalService::run(std::string command,
                                                                     std::string shell) {
    // This command's own: the caller's cancellation ends it, and so does stop().
    auto canceller = std::make_shared<ProcessCanceller>();
    // The caller's cancellation reaches the canceller, until the command is done (Asio clears the
    // slot when the operation below completes). The operation itself takes no part in it.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.slot().is_connected()) {
        state.slot().assign([canceller](asio::cancellation_type) { canceller->cancel(); });
    }
    auto work = [this, canceller, command = std::move(command), shell = std::move(shell)] {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) canceller->cancel();
            running_ = canceller;
        }
        struct Done {
            TerminalService& service;
            ~Done() {
                std::lock_guard lock(service.mutex_);
                service.running_.reset();
            }
        } done{*this};
        const RunLimits limits{.deadline = std::chrono::steady_clock::now() + timeLimit_,
                               .maxOutput = kMaxOutputBytes,
                               .terminationGrace = kTerminationGrace,
                               .canceller = canceller.get(),
                               .newSession = true};
        ProcessResult ran = runProcess(shell, {shell, "-lc", command}, limits);
        return CommandResult{ran.status, decode(ran.stdout), decode(ran.stderr)};
    };
    // Named before awaiting (runOn in harrowlin/core/async.h says why).
    auto running = asio::co_spawn(
        queue_.executor(), harrowlin::detail::invokeAwaitable(std::move(work)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return co_await std::move(running);
}

}  // namespace harrowlin::agent
