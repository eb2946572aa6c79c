// The client SDK against the harrowlin-agent program on loopback, in one run:
//  - ping requests per second and p99 through AgentControlClient with 1 and 64 concurrent tasks
//    (on one client, and on 64 clients), next to the raw blocking client with 1 and 64 connections;
//  - download and upload MB/s in 256 KiB chunks through the SDK, next to the raw download;
//  - glass to glass at 1080p30 under Xvfb: from the agent's capture time stamp to the picture
//    decoded by the SDK's VideoDecoder, median and p99.
//
//   sdk_bench [seconds per ping run, default 3] [MiB to transfer, default 512]
//             [seconds of streaming, default 10]

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "agent_process.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/sdk/agent_control_client.h"
#include "harrowlin/sdk/media_client.h"
#include "harrowlin/sdk/video_decoder.h"
#include "harrowlin/testing/io_runner.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "raw_control_bench.h"

namespace {

using namespace harrowlin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using bench::PingFigures;
using Runner = harrowlin::testing::IoRunner;
using sdk::AgentControlClient;

// Threads of the runner used by the SDK side whenever more than one task runs, and for the
// transfers and streaming.
constexpr int kClientThreads = 2;
// Rounds of each side-by-side ping comparison, alternating, so that a shared machine's load
// falls on both sides alike; the median round is reported.
constexpr int kRounds = 3;

// Runs op on the runner's threads and waits for its result.
template <class T>
T run(Runner& runner, asio::awaitable<T> op) {
    // The future's get() blocks this thread until the coroutine has finished on the runner's
    // threads, and rethrows any exception it ended with.
    return asio::co_spawn(runner.io, std::move(op), asio::use_future).get();
}

// Connect and authenticate are awaited one after the other, so the returned client is already
// paired.
std::shared_ptr<AgentControlClient> pairedClient(Runner& runner, std::uint16_t port,
                                                 const std::string& code) {
    auto client = AgentControlClient::create(runner.io.get_executor());
    run(runner, client->connect("127.0.0.1", port));
    run(runner, client->authenticate(code, "sdk-bench"));
    return client;
}

// `tasks` coroutines spread over `clients` clients, each sending a ping and awaiting its answer,
// again and again.
PingFigures sdkPingRun(std::uint16_t port, const std::string& code, int clients, int tasks,
                       std::chrono::seconds duration, int threads) {
    // One runner per run, so each ping run starts with fresh threads and fresh clients.
    Runner runner(threads);
    std::vector<std::shared_ptr<AgentControlClient>> connected;
    for (int i = 0; i < clients; ++i) connected.push_back(pairedClient(runner, port, code));
    std::atomic<bool> stop = false;
    const auto warmUp = Clock::now() + 300ms;
    std::mutex lock;
    std::vector<double> all;
    std::vector<std::future<void>> done;
    for (int i = 0; i < tasks; ++i) {
        // The shared state is passed as parameters, which are copied into the coroutine frame;
        // captures would live in the lambda object, which ends with each loop iteration while the
        // coroutine still runs.
        auto task = [](std::shared_ptr<AgentControlClient> client, std::atomic<bool>* stop,
                       Clock::time_point warmUp, std::mutex* lock,
                       std::vector<double>* all) -> asio::awaitable<void> {
            // Each task keeps its own latencies and merges them under the lock once, after its
            // loop, so the lock is never taken while pings are timed.
            std::vector<double> latencies;
            while (!*stop) {
                const auto sent = Clock::now();
                co_await client->ping();
                // Pings sent during the first 300 ms are answered but not recorded, and the rate
                // divides only recorded pings by `duration`.
                if (sent >= warmUp)
                    latencies.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            std::lock_guard guard(*lock);
            all->insert(all->end(), latencies.begin(), latencies.end());
        };
        // Tasks are dealt round-robin: with 64 tasks and 1 client all share it, with 64 clients
        // each has its own.
        done.push_back(asio::co_spawn(
            runner.io, task(connected[i % clients], &stop, warmUp, &lock, &all), asio::use_future));
    }
    std::this_thread::sleep_until(warmUp + duration);
    stop = true;
    // Waits for every task to finish its last ping and rethrows a task's failure.
    for (auto& d : done) d.get();
    // If no ping was recorded, the at() calls in pingFigures throw.
    return bench::pingFigures(std::move(all), std::chrono::duration<double>(duration).count());
}

// Writes whole blocks of 2^17 words (1 MiB), so the file is `size` rounded up to a multiple of 1
// MiB; main always passes a multiple, so 512 MiB gives exactly 512 blocks. The fixed seed makes
// the content the same on every run.
void writeRandomFile(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void glassToGlass(std::uint16_t controlPort, std::uint16_t mediaPort, const std::string& code,
                  const std::string& display, std::chrono::seconds duration) {
    // The scene: a full-screen window whose colour and a moving bar change 30 times a second.
    std::atomic<bool> stop = false;
    // The window is created on the painter thread itself. `next` advances by 33333 µs from a fixed
    // start, so paint time does not add drift; e.g. frame 1 fills 0x010305 with the bar at x 37,
    // frame 49 puts the bar at 1813 % 1800 = 13.
    std::thread painter([&] {
        harrowlin::testing::X11TestWindow window(display, 0, 0, 1920, 1080);
        auto next = Clock::now();
        for (std::uint32_t i = 0; !stop; ++i) {
            window.fill(0, 0, 1920, 1080, (i * 0x10305) & 0xFFFFFF);
            window.fill(static_cast<int>((i * 37) % 1800), 300, 120, 480, 0xFFFFFF);
            window.sync();
            next += 33333us;
            std::this_thread::sleep_until(next);
        }
    });

    Runner runner(kClientThreads);
    auto client = pairedClient(runner, controlPort, code);
    auto media = sdk::MediaClient::create(runner.io.get_executor(), 5s);
    // The ticket comes from the paired control link and admits the media connection, which is open
    // before the stream is started.
    const auto ticket = run(runner, client->requestMediaTicket());
    auto stream = run(runner, media->connect("127.0.0.1", mediaPort, ticket));
    std::this_thread::sleep_for(100ms);
    run(runner, client->startStream(1920, 1080));

    std::vector<double> latencies;
    std::size_t frames = 0;
    // Frame ids in order, so an erase up to one id drops every older id with it.
    std::map<std::uint64_t, std::uint64_t> captured;  // frame id -> capture time stamp
    sdk::VideoDecoder decoder;
    // The subtraction takes presentationTimeMillis to be milliseconds on the same steady clock as
    // `now`.
    decoder.setOnDecoded([&](std::shared_ptr<const sdk::PixelBuffer>, std::uint64_t frameID) {
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                .count();
        const auto at = captured.find(frameID);
        if (at != captured.end())
            latencies.push_back(static_cast<double>(now) - static_cast<double>(at->second));
        // When the decoded id is found, this drops it together with every earlier id, including
        // frames that never produced a picture.
        captured.erase(captured.begin(), std::next(at));
    });
    const auto start = Clock::now();
    // Runs until the stream ends or `duration` plus one second has passed; the deadline is checked
    // only between frames.
    auto receive = [&]() -> asio::awaitable<void> {
        bool decoding = false;
        while (Clock::now() - start < duration + 1s) {
            auto frame = co_await stream.next();
            if (!frame) break;
            // Frames before the first key frame are skipped, since the decoder cannot start from
            // them; once one arrives, every later frame is passed on.
            decoding = decoding || frame->meta.isKeyframe;
            if (!decoding) continue;
            ++frames;
            // Recorded before decode, so the callback can find the id if decode reports the
            // picture at once.
            captured[frame->meta.frameID] = frame->meta.presentationTimeMillis;
            decoder.decode(frame->payload, frame->meta.frameID);
        }
    };
    run(runner, receive());
    stop = true;
    painter.join();
    media->disconnect();
    client->disconnect();
    // The first second is the stream starting up.
    const double seconds = secondsSince(start);
    std::sort(latencies.begin(), latencies.end());
    // Checked before indexing, as the percentiles index latencies directly.
    if (latencies.empty()) {
        std::printf("glass to glass: no pictures decoded\n");
        return;
    }
    std::printf(
        "glass to glass at 1920x1080, scene changing 30 times a second: %zu frames in %.1f s (%.1f "
        "fps);"
        " capture to decoded picture median %.1f ms, p99 %.1f ms (target: median < 33)\n",
        frames, seconds, static_cast<double>(frames) / seconds, latencies[latencies.size() / 2],
        latencies[latencies.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
    // Missing arguments fall back to 3 s per ping run, 512 MiB and 10 s of streaming.
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
    const std::size_t mebibytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 512;
    const std::chrono::seconds streaming(argc > 3 ? std::atoi(argv[3]) : 10);
    // Line buffering puts each result line out as soon as it is printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    harrowlin::testing::XvfbServer xvfb(1920, 1080);
    sdk::testing::AgentProcess agent(xvfb.displayName());
    // The raw client authenticates with this secret, the SDK with the code itself.
    const auto secret = protocol::PairingSecret::fromCode(agent.pairingCode());
    const std::uint16_t port = agent.controlPort();

    // One task runs on one thread, as an application's single event loop would; 64 tasks on two.
    for (int tasks : {1, 64}) {
        // A single task runs on one thread, 64 tasks on kClientThreads.
        const int threads = tasks == 1 ? 1 : kClientThreads;
        struct Round {
            PingFigures raw, oneClient, manyClients;
        };
        std::vector<Round> rounds;
        // Raw and SDK runs alternate within each round, so a load on the machine falls on both
        // sides alike.
        for (int round = 0; round < kRounds; ++round) {
            Round r;
            r.raw = bench::pingRun(port, tasks, duration, &*secret);
            r.oneClient = sdkPingRun(port, agent.pairingCode(), 1, tasks, duration, threads);
            // With one task this run would be the same as oneClient, so it is made only for 64.
            if (tasks > 1)
                r.manyClients =
                    sdkPingRun(port, agent.pairingCode(), tasks, tasks, duration, threads);
            rounds.push_back(r);
        }
        // Rounds are ordered by the SDK-to-raw ratio and the middle one is reported: ratios 0.7,
        // 0.9, 0.8 sort to 0.7, 0.8, 0.9 and the 0.8 round is shown, along with its manyClients
        // figures.
        std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) {
            return a.oneClient.perSecond / a.raw.perSecond <
                   b.oneClient.perSecond / b.raw.perSecond;
        });
        const Round& median = rounds[rounds.size() / 2];
        std::printf(
            "ping, %2d at once (median of %d rounds): raw, %2d connections %8.0f/s p50 %6.1f us "
            "p99 %7.1f us |"
            " SDK, one client on %d thread(s) %8.0f/s p50 %6.1f us p99 %7.1f us: %.2fx raw (target "
            ">= 0.8)\n",
            tasks, kRounds, tasks, median.raw.perSecond, median.raw.p50us, median.raw.p99us,
            threads, median.oneClient.perSecond, median.oneClient.p50us, median.oneClient.p99us,
            median.oneClient.perSecond / median.raw.perSecond);
        if (tasks > 1) {
            // A single run outside the rounds, so it is not part of the median.
            std::printf(
                "ping, %2d at once: raw, one connection with %d in flight %8.0f/s (what one "
                "connection carries)\n",
                tasks, tasks, bench::pipelinedPingsPerSecond(port, tasks, duration, *secret));
            std::printf(
                "ping, %2d at once: SDK, %d clients (one task each) %8.0f/s p50 %6.1f us p99 %7.1f "
                "us: %.2fx raw\n",
                tasks, tasks, median.manyClients.perSecond, median.manyClients.p50us,
                median.manyClients.p99us, median.manyClients.perSecond / median.raw.perSecond);
        }
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid through printf.
        for (const auto& r : rounds)
            std::printf("  round: raw %.0f/s, SDK one client %.0f/s (%.2fx)%s\n", r.raw.perSecond,
                        r.oneClient.perSecond, r.oneClient.perSecond / r.raw.perSecond,
                        tasks > 1
                            ? (", SDK " + std::to_string(tasks) + " clients " +
                               std::to_string(static_cast<int>(r.manyClients.perSecond)) + "/s")
                                  .c_str()
                            : "");
    }

    // Binary mebibytes in, decimal megabytes out: 512 gives 536870912 bytes, reported as 537 MB.
    const std::size_t size = mebibytes << 20;
    const std::string file = agent.home() / "download.bin";
    writeRandomFile(file, size);
    const double mb = static_cast<double>(size) / 1e6;
    const auto raw = bench::rawDownload(port, *secret, file, static_cast<std::int64_t>(size));
    {
        Runner runner(kClientThreads);
        auto client = pairedClient(runner, port, agent.pairingCode());
        std::int64_t received = 0;
        // The chunk data is dropped; only the running total is kept, so a short download is
        // printed but the run carries on.
        AgentControlClient::OnChunk onChunk = [&](protocol::Bytes, std::int64_t soFar,
                                                  std::int64_t) -> asio::awaitable<void> {
            received = soFar;
            co_return;
        };
        auto start = Clock::now();
        run(runner,
            client->downloadFileStreaming(file, protocol::FileTransfer::chunkSize, onChunk));
        const double downloadSeconds = secondsSince(start);
        if (received != static_cast<std::int64_t>(size))
            std::printf("download came short: %lld\n", static_cast<long long>(received));

        // The file is read into memory before the clock starts, so the upload time leaves out the
        // disk read.
        std::ifstream in(file, std::ios::binary);
        protocol::Bytes data(size);
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
        start = Clock::now();
        run(runner, client->uploadFile(agent.home() / "upload.bin", std::move(data)));
        const double uploadSeconds = secondsSince(start);
        // The figure in brackets takes the raw client's decoding time away from its download time.
        std::printf(
            "%.0f MB in 256 KiB chunks, one in flight: SDK download %.0f MB/s (target >= 400), raw "
            "download %.0f MB/s"
            " (%.0f MB/s without its own decoding); SDK upload %.0f MB/s\n",
            mb, mb / downloadSeconds, mb / raw.seconds, mb / (raw.seconds - raw.decodeSeconds),
            mb / uploadSeconds);
    }
    // Both files are removed before streaming, which reuses the same agent and Xvfb display.
    std::filesystem::remove(file);
    std::filesystem::remove(agent.home() / "upload.bin");

    glassToGlass(port, agent.mediaPort(), agent.pairingCode(), xvfb.displayName(), streaming);
    return 0;
}
