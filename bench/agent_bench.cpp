// The agent program as a user runs it (a small tool, not a Google Benchmark):
//   - time from launch to a listening control port, without an X display and under Xvfb;
//   - resident memory of an idle serving agent (Xvfb 1920x1080, nobody connected);
//   - resident memory, CPU and frame rate with one paired viewer streaming the 1080p screen
//     while a rectangle moves over colour bars at 30 changes a second.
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
    std::printf("idle serving agent:          resident %6.1f MiB\n",
                statusKiB(agent->pid(), "VmRSS") / 1024.0);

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
    std::printf("peak resident over the whole run: %.1f MiB\n",
                statusKiB(agent->pid(), "VmHWM") / 1024.0);

    moving = false;
    scene.join();
    stopAgent(*agent);
    return 0;
}
