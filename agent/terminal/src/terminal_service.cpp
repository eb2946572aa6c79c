#include "harrowlin/terminal/terminal_service.h"

#include <algorithm>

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
        canceller_.reset();
        log_.info("terminal-service started");
    });
}

asio::awaitable<void> TerminalService::stop() {
    // At once, not on the queue: a running command holds the queue until it ends.
    canceller_.cancel();
    return runOn(queue_.executor(), [this] { log_.info("terminal-service stopped"); });
}

asio::awaitable<TerminalService::CommandResult> TerminalService::run(std::string command,
                                                                     std::string shell) {
    return runOn(queue_.executor(), [this, command = std::move(command), shell = std::move(shell)] {
        const RunLimits limits{.deadline = std::chrono::steady_clock::now() + timeLimit_,
                               .maxOutput = kMaxOutputBytes,
                               .terminationGrace = kTerminationGrace,
                               .canceller = &canceller_,
                               .newSession = true};
        ProcessResult ran = runProcess(shell, {shell, "-lc", command}, limits);
        return CommandResult{ran.status, decode(ran.stdout), decode(ran.stderr)};
    });
}

}  // namespace harrowlin::agent
