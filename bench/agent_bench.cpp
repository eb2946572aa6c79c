// The agent program as a user runs it (a small tool, not a Google Benchmark):
//   - time from launch to a listening control port, without an X display and under Xvfb;
//   - resident memory of an idle serving agent (Xvfb 1920x1080, nobody connected);
//   - resident memory, CPU and frame rate with one paired viewer streaming the 1080p screen
//     while a rectangle moves over colour bars at 30 changes a second;
//   - resident memory once everyone has left again, after two viewers, terminals, files and the
//     clipboard were used at once (idle after use), beside the idle figure before any use, with
//     what the anonymous memory left is made of.
//
//   agent_bench [launches]      (default 20 launches per case)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/raw_control_client.h"
#include "harrowlin/testing/raw_media_client.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "process_stats.h"

namespace {

using namespace harrowlin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::ms;
using bench::statusKiB;
using Environment = std::map<std::string, std::optional<std::string>>;

// User plus system CPU time of the process so far.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void stopAgent(testing::ChildProcess& agent) {
    agent.signal(SIGTERM);
    const auto status = agent.waitForExit(10s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        std::fprintf(stderr, "the agent did not end cleanly\n");
}

// Launches the agent and waits until its control port accepts connections; the time it took.
Clock::duration launchToListening(const Environment& environment, std::uint16_t port,
                                  std::unique_ptr<testing::ChildProcess>& agent) {
    const auto launched = Clock::now();
    agent = std::make_unique<testing::ChildProcess>(
        HARROWLIN_AGENT_PATH, std::vector<std::string>{"--port", std::to_string(port)},
        environment);
    while (!testing::acceptsConnections(port)) {
        if (Clock::now() - launched > 10s)
            throw std::runtime_error("the agent did not listen within 10 s");
        std::this_thread::sleep_for(200us);
    }
    return Clock::now() - launched;
}

// A mixed session, as a user's client runs one: a terminal that prints a few megabytes, a file
// sent up and fetched back in chunks, and the clipboard written and read.
void useServices(testing::RawControlClient& client, const std::string& folder) {
    const auto opened = client.request(protocol::Payload::terminalOpen({std::nullopt, 120, 40}));
    const std::string session = opened.payload.get<protocol::TerminalOpened>().sessionId;
    const std::string line = "seq 1 400000; exit\n";
    client.send(
        protocol::Payload::terminalInput({session, protocol::Bytes(line.begin(), line.end())}));
    for (bool ended = false; !ended;) {
        const auto envelope = client.receive(30s);
        if (const auto* exit = envelope.payload.getIf<protocol::TerminalExit>())
            ended = exit->sessionId == session;
    }
    client.request(protocol::Payload::terminalRun({"seq 1 200000", std::nullopt}), 30s);

    constexpr std::int64_t kChunk = 256 * 1024, kFileSize = 8 * 1024 * 1024;
    const std::string path = folder + "/upload.bin";
    for (std::int64_t offset = 0; offset < kFileSize; offset += kChunk) {
        protocol::FileUploadRequest chunk;
        chunk.path = path;
        chunk.data.assign(kChunk, static_cast<std::uint8_t>(offset / kChunk));
        chunk.offset = offset;
        chunk.isFinal = offset + kChunk >= kFileSize;
        client.request(protocol::Payload::fileUpload(std::move(chunk)));
    }
    for (std::int64_t offset = 0; offset < kFileSize; offset += kChunk)
        client.request(protocol::Payload::fileDownload({path, offset, kChunk}));

    client.request(protocol::Payload::clipboardSet(
        protocol::ClipboardContent::fromText(std::string(512 * 1024, 'x'))));
    client.request(protocol::Payload::clipboardGet({}));
    client.request(protocol::Payload::clipboardSet(
        protocol::ClipboardContent::fromFile("notes.bin", protocol::Bytes(2 * 1024 * 1024, 7))));
    client.request(protocol::Payload::clipboardGet({}));
}

// Resident anonymous memory of a process by kind, in KiB, from /proc/<pid>/smaps: the main heap,
// glibc's other arenas (their heaps start on 64 MiB boundaries), thread stacks (below a guard
// page), other anonymous mappings (large allocations of their own, libraries' buffers) and the
// written pages of libraries' data.
struct AnonymousMemory {
    long heap = 0, arenas = 0, stacks = 0, mappings = 0, libraries = 0;
};

AnonymousMemory anonymousMemory(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    AnonymousMemory memory;
    long* kind = nullptr;
    unsigned long previousEnd = 0;
    bool previousGuard = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms,
                        &consumed) >= 3 &&
            line.find('-') < line.find(' ')) {
            const std::string path = consumed > 0 ? line.substr(consumed) : std::string();
            const bool anonymous = path.empty();
            if (path == "[heap]")
                kind = &memory.heap;
            else if (!anonymous)
                kind = path.starts_with("[") ? nullptr : &memory.libraries;
            else if (previousGuard && previousEnd == start)
                kind = &memory.stacks;
            else if (start % (64ul << 20) == 0)
                kind = &memory.arenas;
            else
                kind = &memory.mappings;
            previousGuard = anonymous && std::string(perms) == "---p" && end - start == 4096;
            previousEnd = end;
            continue;
        }
        long kib = 0;
        if (kind && std::sscanf(line.c_str(), "Anonymous: %ld kB", &kib) == 1) *kind += kib;
    }
    return memory;
}

void reportMemory(const char* label, pid_t pid) {
    const AnonymousMemory anonymous = anonymousMemory(pid);
    std::printf(
        "%-28s resident %6.1f MiB: anonymous %6.1f MiB (main heap %.1f, other arenas %.1f, "
        "thread stacks %.1f, other mappings %.1f, libraries' data %.1f), shared memory %.1f MiB, "
        "files %.1f MiB; %ld threads\n",
        label, statusKiB(pid, "VmRSS") / 1024.0, statusKiB(pid, "RssAnon") / 1024.0,
        anonymous.heap / 1024.0, anonymous.arenas / 1024.0, anonymous.stacks / 1024.0,
        anonymous.mappings / 1024.0, anonymous.libraries / 1024.0,
        statusKiB(pid, "RssShmem") / 1024.0, statusKiB(pid, "RssFile") / 1024.0,
        statusKiB(pid, "Threads"));
}

void reportLaunches(const char* label, const Environment& base, int launches) {
    std::vector<double> times;
    for (int i = 0; i < launches; ++i) {
        testing::TemporaryDirectory home;
        Environment environment = base;
        environment["HOME"] = home.path();
        std::unique_ptr<testing::ChildProcess> agent;
        times.push_back(ms(launchToListening(environment, testing::freePortPair(), agent)));
        stopAgent(*agent);
    }
    std::sort(times.begin(), times.end());
    std::printf("launch to listening, %-12s median %6.1f ms   max %6.1f ms   (%d launches)\n",
                label, times[times.size() / 2], times.back(), launches);
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    testing::XvfbServer xvfb(1920, 1080);

    reportLaunches("no display:", {{"DISPLAY", std::nullopt}}, launches);
    reportLaunches("Xvfb 1080p:", {{"DISPLAY", xvfb.displayName()}}, launches);

    testing::TemporaryDirectory home;
    const std::uint16_t port = testing::freePortPair();
    std::unique_ptr<testing::ChildProcess> agent;
    launchToListening({{"DISPLAY", xvfb.displayName()}, {"HOME", home.path()}}, port, agent);
    const std::string output = agent->readOutputUntil("Press Ctrl+C to stop.");
    std::this_thread::sleep_for(2s);
    reportMemory("idle serving agent:", agent->pid());

    // One viewer, streaming a screen that changes 30 times a second.
    const auto at = output.find("pairing code  ");
    const auto secret = protocol::PairingSecret::fromCode(output.substr(at + 14, 32));
    testing::RawControlClient client(port);
    client.authenticate(*secret);
    const auto ticket = client.request(protocol::Payload::mediaTicket({}));
    testing::RawMediaClient media(port + 1);
    media.sendTicket(ticket.payload.get<protocol::MediaTicketResult>().token);
    std::this_thread::sleep_for(100ms);

    std::atomic<bool> moving{true};
    std::thread scene([&] {
        testing::X11TestWindow window(xvfb.displayName(), 0, 0, 1920, 1080);
        window.drawColourBars();
        for (int step = 0; moving; ++step) {
            const int x = (step * 16) % (1920 - 200);
            window.fill(x, 400, 200, 200, 0x3060C0);
            window.sync();
            std::this_thread::sleep_for(33ms);
            window.fill(x, 400, 200, 200,
                        harrowlin::testing::X11TestWindow::kBarColours[x * 8 / 1920]);
        }
    });
    client.request(protocol::Payload::screenCaptureFrame({protocol::CaptureMode::startStream}));

    // Warm up, then measure 10 s.
    const auto warmUpEnd = Clock::now() + 2s;
    while (Clock::now() < warmUpEnd) media.receiveFrame();
    const double cpuBefore = cpuSeconds(agent->pid());
    const auto begin = Clock::now();
    long frames = 0, bytes = 0, peakRSS = 0, width = 0, height = 0;
    while (Clock::now() - begin < 10s) {
        const auto frame = media.receiveFrame();
        if (!frame) break;
        ++frames;
        bytes += static_cast<long>(frame->payload.size());
        width = frame->meta.width;
        height = frame->meta.height;
        if (frames % 15 == 0) peakRSS = std::max(peakRSS, statusKiB(agent->pid(), "VmRSS"));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpuSeconds(agent->pid()) - cpuBefore;
    std::printf(
        "one viewer streaming %ldx%ld: resident %6.1f MiB (largest seen), %.1f frames/s, "
        "%.2f Mbit/s, CPU %.0f%% of a core\n",
        width, height, peakRSS / 1024.0, frames / seconds, bytes * 8 / seconds / 1e6,
        100 * cpu / seconds);

    // A second client and viewer join; both clients use the other services meanwhile.
    testing::RawControlClient second(port);
    second.authenticate(*secret);
    const auto secondTicket = second.request(protocol::Payload::mediaTicket({}));
    testing::RawMediaClient secondMedia(port + 1);
    secondMedia.sendTicket(secondTicket.payload.get<protocol::MediaTicketResult>().token);
    std::atomic<bool> watching{true};
    auto watch = [&watching](testing::RawMediaClient& viewer) {
        while (watching && viewer.receiveFrame()) {
        }
    };
    std::thread firstViewer(watch, std::ref(media));
    std::thread secondViewer(watch, std::ref(secondMedia));
    testing::TemporaryDirectory files;
    std::thread secondUse([&] { useServices(second, files.path()); });
    useServices(client, files.path());
    secondUse.join();
    watching = false;
    firstViewer.join();
    secondViewer.join();
    moving = false;
    scene.join();
    std::printf("peak resident over the whole run: %.1f MiB\n",
                statusKiB(agent->pid(), "VmHWM") / 1024.0);

    // Everyone leaves. The stream ends once nobody could watch it; then the agent is idle again.
    media.close();
    secondMedia.close();
    client.close();
    second.close();
    const auto streamsEnded = [&agent] {
        const std::string text = agent->output();
        const auto count = [&text](const std::string& line) {
            std::size_t n = 0;
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                ++n;
            return n;
        };
        return count("screen streamer stopped") == count("screen streamer started");
    };
    const auto left = Clock::now();
    while (!streamsEnded()) {
        if (Clock::now() - left > 20s) throw std::runtime_error("the stream did not stop");
        std::this_thread::sleep_for(50ms);
    }
    // Settled: the same resident size over a second.
    for (long last = -1, now = statusKiB(agent->pid(), "VmRSS"); now != last;
         now = statusKiB(agent->pid(), "VmRSS")) {
        last = now;
        std::this_thread::sleep_for(1s);
    }
    reportMemory("idle after use:", agent->pid());

    stopAgent(*agent);
    return 0;
}
