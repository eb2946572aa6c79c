// The media path on loopback: the cost of MediaServer::broadcast on the encoder's output thread
// (it encodes the record once and queues it for every viewer), and what the viewers receive, for
// frame sizes of a 1080p H.264 stream (a typical delta frame, a key frame, a heavy key frame).
//
//   build/default/bench/media_bench [seconds per run]
//
// Paced runs broadcast 60 frames per second, twice the agent's rate, and every viewer must
// receive every frame. Saturated runs broadcast back to back with a key frame every 30 frames:
// viewers that fall behind skip to the next key frame, so the figures are what the server and
// loopback carry at most. The last run adds a viewer that never reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/protocol/framing.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/session/media_ticket_store.h"
#include "harrowlin/transport/media_server.h"

using namespace harrowlin;
using namespace harrowlin::agent;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// A viewer on its own thread: presents a ticket, then reads and counts bytes until the agent
// closes the connection. A stalled viewer never reads after the ticket.
class Viewer {
  public:
    Viewer(std::uint16_t port, const std::string& ticket, bool stalled)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        const auto frame = protocol::FrameCodec::encode(
            std::span(reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size()));
        if (::send(fd_.get(), frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
            std::abort();
        if (!stalled) {
            thread_ = std::thread([this] {
                std::vector<std::uint8_t> buffer(256 * 1024);
                while (true) {
                    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    bytes_ += static_cast<std::uint64_t>(n);
                }
            });
        }
    }
    ~Viewer() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t bytes() const { return bytes_.load(); }

  private:
    harrowlin::agent::UniqueFd fd_;
    std::thread thread_;
    std::atomic<std::uint64_t> bytes_{0};
};

protocol::MediaFrame makeFrame(std::uint64_t id, bool keyframe, std::size_t size) {
    protocol::MediaFrame frame;
    frame.meta = {
        id,     1920, 1080, protocol::VideoCodec::h264, keyframe, static_cast<std::int64_t>(size),
        id * 16};
    frame.payload.assign(size, static_cast<std::uint8_t>(id));
    return frame;
}

struct Result {
    std::vector<double> callMicros;  // broadcast() on the calling thread
    double seconds = 0;
    std::uint64_t frames = 0;
    std::uint64_t recordBytes = 0;
    std::vector<std::uint64_t> received;  // per reading viewer
};

Result run(asio::io_context& io, std::size_t viewers, bool stalledViewer, std::size_t size,
           bool paced, double seconds) {
    auto tickets = std::make_shared<MediaTicketStore>(std::chrono::seconds(30));
    MediaServer server(io.get_executor(), tickets, std::chrono::seconds(5));
    const auto port = blockingWait(server.start(0, {"127.0.0.1"}));
    std::vector<std::unique_ptr<Viewer>> readers;
    for (std::size_t i = 0; i < viewers; ++i)
        readers.push_back(std::make_unique<Viewer>(port, tickets->issue(), false));
    std::unique_ptr<Viewer> stalled;
    if (stalledViewer) stalled = std::make_unique<Viewer>(port, tickets->issue(), true);
    const std::size_t expected = viewers + (stalledViewer ? 1 : 0);
    while (server.connectionCount() < expected)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Frames are built ahead so that only broadcast() is timed.
    std::vector<protocol::MediaFrame> frames;
    for (std::uint64_t id = 0; id < 30; ++id) frames.push_back(makeFrame(id, id == 0, size));
    Result result;
    result.recordBytes = protocol::MediaFrameCodec::encode(frames[0]).size();

    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    for (std::uint64_t i = 0; Clock::now() < end; ++i) {
        if (paced) {
            std::this_thread::sleep_until(next);
            next += std::chrono::microseconds(1'000'000 / 60);
        }
        const auto before = Clock::now();
        server.broadcast(frames[i % frames.size()]);
        result.callMicros.push_back(micros(Clock::now() - before));
        ++result.frames;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Let what is queued drain (paced runs must deliver everything).
    const auto wanted = result.frames * result.recordBytes;
    const auto drainBy = Clock::now() + std::chrono::seconds(2);
    auto delivered = [&] {
        std::uint64_t least = UINT64_MAX;
        for (const auto& r : readers) least = std::min(least, r->bytes());
        return least;
    };
    while (paced && delivered() < wanted && Clock::now() < drainBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!paced) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& r : readers) result.received.push_back(r->bytes());
    server.stop();
    return result;
}

void report(const char* mode, std::size_t viewers, std::size_t size, const Result& r,
            const char* note = "") {
    auto calls = r.callMicros;
    std::sort(calls.begin(), calls.end());
    const auto at = [&](double q) {
        return calls[static_cast<std::size_t>(q * static_cast<double>(calls.size() - 1))];
    };
    std::uint64_t total = 0, least = UINT64_MAX;
    for (auto bytes : r.received) total += bytes, least = std::min(least, bytes);
    const double sent = static_cast<double>(r.frames * r.recordBytes);
    std::printf(
        "%-9s %2zu viewers %5zu KiB  %7.0f frames/s  broadcast median %6.1f us p99 %7.1f us  "
        "received %8.1f MB/s total, %7.1f MB/s per viewer, %5.1f%% of frames by the slowest%s\n",
        mode, viewers, size / 1024, static_cast<double>(r.frames) / r.seconds, at(0.5), at(0.99),
        static_cast<double>(total) / r.seconds / 1e6,
        static_cast<double>(total) / static_cast<double>(r.received.size()) / r.seconds / 1e6,
        100.0 * static_cast<double>(least) / sent, note);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

    // The encoding alone, for comparison with the per-call cost.
    for (std::size_t size : {32u << 10, 256u << 10, 1u << 20}) {
        const auto frame = makeFrame(1, true, size);
        std::vector<double> samples;
        for (int i = 0; i < 200; ++i) {
            const auto before = Clock::now();
            auto bytes = protocol::MediaFrameCodec::encode(frame);
            samples.push_back(micros(Clock::now() - before));
        }
        std::sort(samples.begin(), samples.end());
        std::printf("encode only          %5zu KiB  median %6.1f us\n", size / 1024,
                    samples[samples.size() / 2]);
    }

    for (bool paced : {true, false}) {
        for (std::size_t size : {32u << 10, 256u << 10, 1u << 20}) {
            for (std::size_t viewers : {1u, 4u, 8u}) {
                report(paced ? "paced" : "saturated", viewers, size,
                       run(io, viewers, false, size, paced, seconds));
            }
        }
    }

    const long before = residentKiB();
    auto stalled = run(io, 4, true, 256u << 10, false, seconds);
    char note[96];
    std::snprintf(note, sizeof note, "  (+1 stalled viewer; resident %ld -> %ld KiB)", before,
                  residentKiB());
    report("saturated", 4, 256u << 10, stalled, note);

    work.reset();
    for (auto& thread : threads) thread.join();
}
