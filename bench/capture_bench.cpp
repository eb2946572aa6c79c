// Screen capture costs on a private Xvfb screen: the MIT-SHM read of a full screen, the copy into
// a picture and the scaling, per frame (median and p99); then the whole capture source on a static
// screen and on a moving scene, with the CPU time of this process and of the X server.
//
//   capture_bench [width height]      (default 1920 1080)

#include <libyuv/scale_argb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "harrowlin/x11/x11_display.h"
#include "x11_shm_image.h"

using namespace harrowlin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds of a thread, from its schedstat (nanoseconds on a CPU).
double cpuSecondsOfTask(const std::filesystem::path& task) {
    // The first field of schedstat is the time the thread spent on a CPU, in nanoseconds. A file
    // that cannot be read counts as 0.
    std::ifstream schedstat(task / "schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    return nanoseconds / 1e9;
}

// CPU seconds of a process: the sum over its threads.
double cpuSecondsOf(pid_t pid) {
    // Sums over the threads present at the moment of reading. A thread that ends between two
    // readings drops out of the later sum, so a difference can come out low.
    double total = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        total += cpuSecondsOfTask(task.path());
    return total;
}

// CPU seconds of this process's threads named "capture".
double cpuSecondsOfCaptureThreads() {
    // Only threads whose comm is exactly "capture" count. Every other thread of this process, the
    // main thread included, is left out.
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "capture") total += cpuSecondsOfTask(task.path());
    }
    return total;
}

// Sorts its own copy. p99 is the element at size*99/100, capped at the last index: 300 runs give
// index 297, and 150 runs give index 148.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("%-44s median %6.2f ms   p99 %6.2f ms   (%zu runs)\n", what, median, p99,
                ms.size());
}

// Measures the wall time of each call in milliseconds, with no warm-up, so the first run counts
// too.
std::vector<double> timeRuns(int runs, const std::function<void()>& step) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        step();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

}  // namespace

// Width and height are read only when both are given; a lone width argument is ignored.
int main(int argc, char** argv) {
    const int width = argc > 2 ? std::atoi(argv[1]) : 1920;
    const int height = argc > 2 ? std::atoi(argv[2]) : 1080;
    testing::XvfbServer server(width, height);
    std::printf("Xvfb %s, %dx%d\n", server.displayName().c_str(), width, height);

    // A full-screen window with colour bars gives every read and scale below real pixels rather
    // than a blank screen.
    testing::X11TestWindow scene(server.displayName(), 0, 0, width, height);
    scene.drawColourBars();

    {
        // The block releases the display connection, the shared-memory image and the buffers
        // before the capture source is measured.
        agent::x11::X11Display display(server.displayName());
        agent::ShmImage image(display, width, height);
        auto picture = agent::PixelBuffer::make(width, height);
        const int halfWidth = width / 2, halfHeight = height / 2;
        auto half = agent::PixelBuffer::make(halfWidth, halfHeight);
        // Screens wider than 2000 pixels get 150 runs, and the rest get 300.
        const int runs = width > 2000 ? 150 : 300;
        report("MIT-SHM read of the whole screen", timeRuns(runs, [&] { image.grab(0, 0); }));
        // Copies stride times height bytes, that is, the whole shared-memory image including any
        // padding at the row ends.
        report("copy into a picture (no longer done)", timeRuns(runs, [&] {
                   std::memcpy(picture->data(), image.data(), image.stride() * std::size_t(height));
               }));
        report("read + copy (one unscaled frame)", timeRuns(runs, [&] {
                   image.grab(0, 0);
                   std::memcpy(picture->data(), image.data(), image.stride() * std::size_t(height));
               }));
        // Half size takes libyuv's 2:1 path; a width cap of 1000 is the general case.
        const auto capped = agent::X11FrameSource::fittedSize(width, height, 1000, std::nullopt);
        auto small = agent::PixelBuffer::make(static_cast<int>(capped.width),
                                              static_cast<int>(capped.height));
        // Two targets times two filters gives four timed scalings, all read from the last grabbed
        // image.
        for (auto* target : {half.get(), small.get()}) {
            for (auto [name, filter] : {std::pair{"box", libyuv::kFilterBox},
                                        std::pair{"bilinear", libyuv::kFilterBilinear}}) {
                const std::string what = "scale to " + std::to_string(target->width) + "x" +
                                         std::to_string(target->height) + ", " + name;
                // The filter is copied into the lambda through an init-capture. Everything else is
                // captured by reference and outlives the call.
                report(what.c_str(), timeRuns(runs, [&, filter = filter] {
                           libyuv::ARGBScale(image.data(), image.stride(), width, height,
                                             target->data(), target->stride(), target->width,
                                             target->height, filter);
                       }));
            }
        }
    }

    // The capture source: static screen, then a moving scene.
    std::atomic<int> frames{0};
    // Holds, for each delivered frame, the current steady-clock time in milliseconds minus the
    // frame's millis. Nothing clears it between the two measures, so it collects the deliveries of
    // both. The handler locks the mutex for each push, and frames is atomic.
    std::vector<double> deliveryMs;
    std::mutex deliveryMutex;
    auto handler = [&](std::shared_ptr<const agent::PixelBuffer>, std::uint64_t millis) {
        const auto now =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
        std::lock_guard lock(deliveryMutex);
        deliveryMs.push_back(static_cast<double>(now.count()) / 1000.0 -
                             static_cast<double>(millis));
        ++frames;
    };
    // Each measure builds a new source, drops the first 500 ms, and takes CPU snapshots of the
    // capture threads and of the X server. It then sleeps until start plus length, so the time
    // spent in during counts toward the length. The counters are read before stop.
    auto measure = [&](const char* what, std::chrono::seconds length,
                       const std::function<void()>& during) {
        agent::X11FrameSource source(std::nullopt, std::nullopt, std::nullopt, 30,
                                     server.displayName());
        frames = 0;
        source.start(handler);
        std::this_thread::sleep_for(500ms);  // the first frame is not part of the measure
        const int framesBefore = frames;
        const double threadBefore = cpuSecondsOfCaptureThreads(),
                     serverBefore = cpuSecondsOf(server.pid());
        const auto start = Clock::now();
        during();
        std::this_thread::sleep_until(start + length);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double thread = cpuSecondsOfCaptureThreads() - threadBefore;
        const double xserver = cpuSecondsOf(server.pid()) - serverBefore;
        const int count = frames - framesBefore;
        source.stop();
        std::printf("%-14s %5.1f frames/s   capture thread %5.2f%% of a core, X server %5.2f%%",
                    what, count / wall, 100 * thread / wall, 100 * xserver / wall);
        // Per-frame CPU is printed only when frames arrived. For example, 0.3 s of capture-thread
        // CPU over 300 frames gives 1.00 ms per frame.
        if (count > 0)
            std::printf("   CPU per frame %.2f ms (capture thread) + %.2f ms (X server)",
                        1000 * thread / count, 1000 * xserver / count);
        std::printf("\n");
    };

    scene.warpPointer(width / 3, height / 3);
    measure("static screen", 10s, [] {});

    std::atomic<bool> moving{true};
    std::thread mover;
    measure("moving scene", 5s, [&] {
        // The mover is started inside the measure and outlives it. It fills a 200x200 window at
        // the origin with a new 24-bit colour every 5 ms.
        mover = std::thread([&] {
            testing::X11TestWindow box(server.displayName(), 0, 0, 200, 200);
            for (int i = 0; moving; ++i) {
                box.fill(0, 0, 200, 200, static_cast<std::uint32_t>(i * 0x030507) & 0xFFFFFF);
                std::this_thread::sleep_for(5ms);
            }
        });
    });
    // The mover has to be joined before it is destroyed, since a joinable std::thread ends the
    // program when destroyed.
    moving = false;
    mover.join();
    {
        std::lock_guard lock(deliveryMutex);
        report("moving scene: read time to delivery", deliveryMs);
    }
    return 0;
}
