// Host services: readChunk throughput over a cached 1 GiB file in 256 KiB chunks, beside cat
// of the same file, and the latency of a one-shot `true` through the terminal service.
//
// Usage: host_services_bench [directory for the 1 GiB scratch file, default $TMPDIR or /tmp]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/terminal/terminal_service.h"

using namespace harrowlin;
using namespace harrowlin::agent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kFileSize = std::int64_t{1} << 30;
// 262144 bytes is 256 KiB, so the 1 GiB file takes 4096 readChunk calls.
constexpr std::int64_t kChunk = 262144;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void writeScratchFile(const std::string& path) {
    // O_TRUNC overwrites any leftover file with this name, and mode 0600 gives read and write
    // access to the owner only.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw systemError("open", path);
    std::vector<std::uint8_t> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::int64_t written = 0; written < kFileSize;
         written += static_cast<std::int64_t>(block.size())) {
        if (!writeAll(fd.get(), block)) throw systemError("write", path);
    }
}

double catSeconds(const std::string& path) {
    std::string command = "cat '" + path + "' > /dev/null";
    auto start = Clock::now();
    // The timing includes the start of the shell as well as cat itself.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cat failed");
    return seconds(Clock::now() - start);
}

// Reads the whole file chunk by chunk from a coroutine on another executor, as the dispatcher does.
double readChunkSeconds(FileService& service, const std::string& path) {
    asio::io_context ctx;
    std::int64_t total = 0;
    auto start = Clock::now();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // The offset grows by kChunk on each call, and the loop ends only on the eof flag, not
            // on a short chunk.
            for (std::int64_t offset = 0;; offset += kChunk) {
                FileService::Chunk chunk = co_await service.readChunk(path, offset, kChunk);
                total += static_cast<std::int64_t>(chunk.data.size());
                if (chunk.eof) break;
            }
        },
        asio::detached);
    // run returns once the coroutine has finished, because nothing else is queued on ctx.
    ctx.run();
    double elapsed = seconds(Clock::now() - start);
    // Any total other than exactly kFileSize counts as a failure.
    if (total != kFileSize) throw std::runtime_error("short read");
    return elapsed;
}

void runLatency(TerminalService& service, const std::string& shell, int runs) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        TerminalService::CommandResult result = blockingWait(service.run("true", shell));
        ms.push_back(seconds(Clock::now() - start) * 1000);
        if (result.exitCode != 0) throw std::runtime_error("true failed with " + shell);
    }
    std::sort(ms.begin(), ms.end());
    // With 50 runs, the median is ms[25] and p90 is ms[45].
    std::printf(
        "terminal.run true  %-10s median %6.2f ms   p90 %6.2f ms   min %6.2f ms   (%d runs)\n",
        shell.c_str(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), runs);
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    // The process id in the name keeps concurrent runs from writing to the same file.
    std::string path = dir + "/harrowlin-bench-" + std::to_string(::getpid());
    try {
        writeScratchFile(path);
        catSeconds(path);  // brings the whole file into the page cache
        FileService files;
        // Starting at 1e9 lets the first round's measurement win the min; each figure is the best
        // of three rounds.
        double cat = 1e9, chunks = 1e9;
        for (int round = 0; round < 3; ++round) {
            cat = std::min(cat, catSeconds(path));
            chunks = std::min(chunks, readChunkSeconds(files, path));
        }
        double mb = static_cast<double>(kFileSize) / 1e6;
        std::printf("1 GiB cached file, best of 3 (MB = 10^6 bytes)\n");
        std::printf("readChunk 256 KiB  %8.0f MB/s  (%.3f s)\n", mb / chunks, chunks);
        std::printf("cat > /dev/null    %8.0f MB/s  (%.3f s)\n", mb / cat, cat);
        ::unlink(path.c_str());

        TerminalService terminal;
        for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/zsh"}) {
            // Shells that are missing or not executable are skipped.
            if (::access(shell, X_OK) == 0) runLatency(terminal, shell, 50);
        }
    } catch (const std::exception& e) {
        ::unlink(path.c_str());
        std::fprintf(stderr, "host_services_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
