// The control server against the floor of its protocol, side by side in one run:
//  - ping round trips per second and their p50/p99, with 1 and with 64 connections, against an
//    echo server that only cuts frames and sends them back;
//  - a 1 GiB file downloaded in 256 KiB chunks with one request in flight, against `cat`;
//  - resident memory of the server process with 1,000 idle authenticated connections.
// Clients are blocking threads that write frames by hand, the same for both servers.
//
//   control_server_bench [seconds per ping run, default 3] [file to download, default a new
//   1 GiB file in $TMPDIR]

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "harrowlin/core/async.h"
#include "harrowlin/file/file_service.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/testing/io_runner.h"
#include "harrowlin/transport/control_server.h"
#include "raw_control_bench.h"

namespace {

using namespace harrowlin;
using namespace harrowlin::agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using harrowlin::bench::pingRun;
using harrowlin::bench::rawDownload;
using harrowlin::testing::RawControlClient;
namespace proto = harrowlin::protocol;

// Both servers and memoryRun's child process run on an IoRunner with this many threads, so the
// agent-to-echo ratios compare servers that have the same number of threads.
constexpr int kServerThreads = 2;

using Runner = harrowlin::testing::IoRunner;

// The floor: reads up to 64 KiB, cuts frames, and writes each frame back as it came.
asio::awaitable<void> echoConnection(tcp::socket socket) {
    // Without no_delay, Nagle's algorithm could hold a small reply back until earlier data is
    // acknowledged, which would inflate the echo floor's ping latency.
    socket.set_option(tcp::no_delay(true));
    // push returns only the frames completed so far, so a frame that is split across two reads is
    // echoed once its last byte arrives.
    proto::FrameDecoder decoder;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Each frame is re-encoded and fully written before the next read, so replies keep request
        // order and each connection has at most one write outstanding.
        for (auto& frame : decoder.push({buffer.data(), n})) {
            auto encoded = proto::FrameCodec::encode(frame);
            auto [wec, written] = co_await asio::async_write(socket, asio::buffer(encoded),
                                                             asio::as_tuple(asio::use_awaitable));
            // Any read or write error ends the coroutine, which releases the socket it owns.
            if (wec) co_return;
        }
    }
}

asio::awaitable<void> echoAccept(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(
            asio::make_strand(acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(socket.get_executor(), echoConnection(tcp::socket(std::move(socket))),
                       asio::detached);
    }
}

std::string benchFile(const std::string& path, std::uint64_t size) {
    // An existing file of exactly the requested size is reused, so repeated runs skip the 1 GiB
    // write; a file of any other size is rewritten.
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return path;
    std::ofstream out(path, std::ios::binary);
    // The fixed seed of 7 gives the same pseudo-random content on every run.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    // Each pass writes one block of 2^17 words, which is 1 MiB, so a 1 GiB file takes exactly 1024
    // passes; a size that is not a multiple of 1 MiB is rounded up.
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
    return path;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The VmRSS value is in kB; stol skips the spaces after the prefix and stops at " kB". The
        // function returns -1 when no such line is read.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The server alone in a child process, so that its resident size is its own.
void memoryRun(int connections) {
    // The secret is created before the fork, so the child's server and the parent's clients hold
    // the same one.
    const auto secret = proto::PairingSecret::generate();
    int toParent[2];
    // toParent carries the bound port from child to parent. toChild is never written: the parent
    // closing its end makes the child's read return 0, and that is the stop signal.
    int toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toParent[0]);
        ::close(toChild[1]);
        {
            // The inner scope destroys the server, dispatcher and runner before _exit, which skips
            // the exit handlers inherited from the parent.
            Runner runner(kServerThreads);
            // The child's dispatcher gets an empty Services list; only connecting, authenticating
            // and pinging are used against it.
            auto dispatcher = std::make_shared<Dispatcher>(runner.io.get_executor(),
                                                           Dispatcher::Services{}, nullptr);
            ControlServer server(runner.io.get_executor(), dispatcher, Authenticator{secret},
                                 nullptr);
            // Port 0 lets the kernel choose the port; the bound port is passed to the parent as
            // raw bytes.
            const std::uint16_t port = blockingWait(server.start(0, {"127.0.0.1"}));
            if (::write(toParent[1], &port, sizeof port) != sizeof port) ::_exit(1);
            char byte;
            while (::read(toChild[0], &byte, 1) > 0) {
            }
        }
        ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    std::uint16_t port = 0;
    // The parent blocks here until the child's listener is up.
    if (::read(toParent[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no port");
    {
        // Warm up: code pages, the read buffers of both threads, allocator pools.
        std::vector<std::unique_ptr<RawControlClient>> warm;
        // The eight warm-up clients are destroyed at the end of this block, so the baseline
        // already includes one-off costs that are not tied to any connection.
        for (int i = 0; i < 8; ++i) {
            warm.push_back(std::make_unique<RawControlClient>(port));
            warm.back()->authenticate(secret);
            warm.back()->request(proto::Payload::ping({}));
        }
    }
    std::this_thread::sleep_for(300ms);
    const long before = residentKiB(child);
    std::vector<std::unique_ptr<RawControlClient>> idle;
    for (int i = 0; i < connections; ++i) {
        idle.push_back(std::make_unique<RawControlClient>(port));
        idle.back()->authenticate(secret);
    }
    // The pause lets the server finish handling the last authentications. For example, 1000
    // connections that add 40,000 KiB print 40.0 KiB per connection.
    std::this_thread::sleep_for(500ms);
    const long after = residentKiB(child);
    std::printf(
        "memory: %d idle authenticated connections: resident %ld KiB -> %ld KiB, %.1f KiB per "
        "connection (target < 64)\n",
        connections, before, after, static_cast<double>(after - before) / connections);
    // The clients are closed first. Closing the pipe then ends the child's read loop, and waitpid
    // reaps the child.
    idle.clear();
    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
    const std::string file =
        argc > 2 ? argv[2]
                 : benchFile(
                       (std::filesystem::temp_directory_path() / "harrowlin-bench-1g.bin").string(),
                       std::uint64_t{1} << 30);
    // Line buffering prints each result as soon as it is complete, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    memoryRun(1000);

    const auto secret = proto::PairingSecret::generate();
    Runner agentRunner(kServerThreads);
    // Only FileService is supplied, which covers the pings and the download.
    auto dispatcher =
        std::make_shared<Dispatcher>(agentRunner.io.get_executor(),
                                     Dispatcher::Services{std::make_shared<FileService>(), nullptr,
                                                          nullptr, nullptr, nullptr, nullptr},
                                     nullptr);
    ControlServer server(agentRunner.io.get_executor(), dispatcher, Authenticator{secret}, nullptr);
    const std::uint16_t agentPort = blockingWait(server.start(0, {"127.0.0.1"}));

    Runner echoRunner(kServerThreads);
    // The echo server listens on an ephemeral loopback port with its own runner, so it never
    // shares threads with the agent server.
    tcp::acceptor acceptor(echoRunner.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(echoRunner.io, echoAccept(acceptor), asio::detached);
    const std::uint16_t echoPort = acceptor.local_endpoint().port();

    for (int connections : {1, 64}) {
        // A null secret makes the echo clients skip authentication, while the agent clients
        // authenticate first.
        const auto echo = pingRun(echoPort, connections, duration, nullptr);
        const auto agent = pingRun(agentPort, connections, duration, &secret);
        // For example, 20,000 agent pings/s against 40,000 echo pings/s prints a throughput ratio
        // of 0.50, which just meets the target.
        std::printf(
            "ping, %2d connection(s): echo %8.0f/s p50 %6.1f us p99 %7.1f us | agent %8.0f/s p50 "
            "%6.1f us p99 %7.1f us"
            " | agent/echo throughput %.2f (target >= 0.5), p99 %.2f (target <= 2)\n",
            connections, echo.perSecond, echo.p50us, echo.p99us, agent.perSecond, agent.p50us,
            agent.p99us, agent.perSecond / echo.perSecond, agent.p99us / echo.p99us);
    }

    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file));
    const std::string cat = "cat '" + file + "' > /dev/null";
    // The first, untimed cat loads the file into the page cache, so the timed cat and the download
    // both read from memory.
    if (std::system(cat.c_str()) != 0) return 1;  // into the page cache
    const double catSeconds = secondsOf([&] {
        if (std::system(cat.c_str()) != 0) throw std::runtime_error("cat failed");
    });
    // The result holds totals summed over all chunks: the whole time, the client's decoding time,
    // and the time spent waiting for each reply's first byte.
    const auto download = rawDownload(agentPort, secret, file, size);
    const double downloadSeconds = download.seconds;
    const double decodeSeconds = download.decodeSeconds;
    const double firstByteSeconds = download.firstByteSeconds;
    const double mb = static_cast<double>(size) / 1e6;
    // The chunk count is rounded up; with 256 KiB chunks, a 1 GiB file gives exactly 4096.
    const double chunks = static_cast<double>((size + proto::FileTransfer::chunkSize - 1) /
                                              proto::FileTransfer::chunkSize);
    // Each per-chunk figure is a total divided by the chunk count. The middle figure is whatever
    // is left of the whole time after first-byte waits and decoding.
    std::printf(
        "download of %.0f MB in 256 KiB chunks, one in flight: %.0f MB/s (%.0f MB/s without the "
        "client's own decoding; target >= 400); cat: %.0f MB/s\n"
        "  per chunk: %.0f us until the reply's first byte, %.0f us for the rest of it, %.0f us "
        "decoding in the client\n",
        mb, mb / downloadSeconds, mb / (downloadSeconds - decodeSeconds), mb / catSeconds,
        firstByteSeconds / chunks * 1e6,
        (downloadSeconds - firstByteSeconds - decodeSeconds) / chunks * 1e6,
        decodeSeconds / chunks * 1e6);
    return 0;
}
