// Screen stream speed on a private Xvfb screen with a moving scene (a window of bars and text that
// travels over a background of bars and text, its text scrolling), side by side with the
// pipeline a user would otherwise run: ffmpeg's x11grab into libx264 at the same encoder settings.
//
//   stream_bench [WIDTHxHEIGHT ...]      (default: 1920x1080 3840x2160)
//
// Per screen size it reports:
//   - capture (MIT-SHM grab plus the copy out), conversion (BGRA to I420) and encoding, each per
//     frame (median and p99, ms), and capture-to-encoded and capture-to-decoded latency, from a
//     run that times each stage at 30 frames a second;
//   - the agent's own pipeline (X11 capture source, stream coordinator, encoder) at 30 fps:
//     frames per second sustained and CPU seconds per frame; and the most frames per second it
//     reaches when the source is asked for 1000;
//   - the same scene through ffmpeg x11grab, CPU seconds per frame;
//   - a static screen streamed for 5 s: CPU share of one core and frames sent.
// Needs ffmpeg on PATH for the comparison (a measuring tool only; not a dependency of the build).

#include <libyuv/convert.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/screen/h264_encoder.h"
#include "harrowlin/screen/stream_coordinator.h"
#include "harrowlin/screen/x11_frame_source.h"
#include "harrowlin/sdk/video_decoder.h"
#include "harrowlin/testing/xvfb_server.h"
#include "shm_image.h"
#include "test_pictures.h"

extern char** environ;

namespace {

using namespace harrowlin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
    double median = 0, p99 = 0;
};

Summary summarize(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2],
            values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ---- the moving scene, drawn by a child process of its own so that its CPU is not counted ----

void putImage(xcb_connection_t* c, xcb_drawable_t root, xcb_gcontext_t gc, int x, int y, int width,
              int height, const std::uint8_t* bgrx, int stride) {
    const int rowsPerRequest = std::max(1, (4 << 20) / (width * 4));
    std::vector<std::uint8_t> rows;
    for (int top = 0; top < height; top += rowsPerRequest) {
        const int count = std::min(rowsPerRequest, height - top);
        rows.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(count));
        for (int r = 0; r < count; ++r) {
            std::memcpy(rows.data() + static_cast<std::ptrdiff_t>(r) * width * 4,
                        bgrx + static_cast<std::ptrdiff_t>(top + r) * stride +
                            static_cast<std::ptrdiff_t>(x) * 4,
                        static_cast<std::size_t>(width) * 4);
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(count), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y + top), 0, 24,
                      static_cast<std::uint32_t>(rows.size()), rows.data());
    }
}

volatile sig_atomic_t sceneStopping = 0;

int runScene(const std::string& display, int width, int height) {
    signal(SIGTERM, [](int) { sceneStopping = 1; });
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, root, 0, nullptr);

    // The background copies the window's pixels from here; the window cycles through 16 text
    // positions, scrolling its text.
    const auto background = agent::testing::colourBars(width, height);
    const int windowWidth = width / 3, windowHeight = height * 10 / 27;
    std::vector<std::shared_ptr<agent::PixelBuffer>> windows;
    for (int i = 0; i < 16; ++i)
        windows.push_back(agent::testing::colourBars(windowWidth, windowHeight, i));
    putImage(c, root, gc, 0, 0, width, height, background->bytes.data(), background->stride);
    xcb_flush(c);

    auto composed = agent::PixelBuffer::make(width, height);
    composed->bytes = background->bytes;
    int x = 0, y = 0, dx = 8, dy = 5, frame = 0;
    auto next = Clock::now();
    while (!sceneStopping) {
        const int oldX = x, oldY = y;
        x += dx;
        y += dy;
        if (x < 0 || x + windowWidth > width) dx = -dx, x += 2 * dx;
        if (y < 0 || y + windowHeight > height) dy = -dy, y += 2 * dy;
        // Background where the window was, then the window where it is now.
        for (int r = 0; r < windowHeight; ++r) {
            std::memcpy(composed->bytes.data() + (oldY + r) * composed->stride + oldX * 4,
                        background->bytes.data() + (oldY + r) * background->stride + oldX * 4,
                        static_cast<std::size_t>(windowWidth) * 4);
        }
        const auto& window = *windows[static_cast<std::size_t>(frame++ % 16)];
        for (int r = 0; r < windowHeight; ++r) {
            std::memcpy(composed->bytes.data() + (y + r) * composed->stride + x * 4,
                        window.bytes.data() + r * window.stride,
                        static_cast<std::size_t>(windowWidth) * 4);
        }
        const int left = std::min(x, oldX), top = std::min(y, oldY);
        const int right = std::max(x, oldX) + windowWidth,
                  bottom = std::max(y, oldY) + windowHeight;
        putImage(c, root, gc, left, top, right - left, bottom - top,
                 composed->bytes.data() + top * composed->stride, composed->stride);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c),
                                       nullptr));  // drawn before the next step
        next += 16ms;
        std::this_thread::sleep_until(next);
    }
    xcb_disconnect(c);
    return 0;
}

class Scene {
  public:
    Scene(const std::string& display, int width, int height) {
        const std::string self = "/proc/self/exe";
        std::vector<std::string> args = {"stream_bench", "--scene", display, std::to_string(width),
                                         std::to_string(height)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the scene");
        }
        std::this_thread::sleep_for(1s);  // the background drawn, the window moving
    }
    ~Scene() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// ---- stage timings: grab, copy, conversion, encoding, decoding, one frame every 33 ms ----

struct StageTimes {
    Summary capture, conversion, encoding, captureToEncoded, captureToDecoded;
};

StageTimes timeStages(const std::string& display, int width, int height, int frames) {
    agent::x11::X11Display connection(display);
    agent::ShmImage image(connection, width, height);
    agent::H264Encoder encoder;
    sdk::VideoDecoder decoder;
    std::vector<double> capture, conversion, encoding, toEncoded, toDecoded;
    Clock::time_point captureStart, encodedAt, decodedAt;
    encoder.setOnEncoded([&](agent::EncodedVideoFrame frame) {
        encodedAt = Clock::now();
        decoder.decode(frame.data, frame.frameID);
    });
    decoder.setOnDecoded(
        [&](std::shared_ptr<const sdk::PixelBuffer>, std::uint64_t) { decodedAt = Clock::now(); });
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height), u(y.size() / 4),
        v(y.size() / 4);

    // One picture reused, as the capture source reuses its pool.
    auto picture = agent::PixelBuffer::make(width, height);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(next);
        next += 33ms;
        captureStart = Clock::now();
        image.grab(0, 0);
        std::memcpy(picture->bytes.data(), image.data(), picture->bytes.size());
        const auto captured = Clock::now();
        libyuv::ARGBToI420(picture->bytes.data(), picture->stride, y.data(), width, u.data(),
                           width / 2, v.data(), width / 2, width, height);
        const auto converted = Clock::now();
        encoder.encode(*picture, static_cast<std::uint64_t>(i) * 33);
        capture.push_back(ms(captured - captureStart));
        conversion.push_back(ms(converted - captured));
        // The encoder converts again inside encode; its own share is the rest.
        encoding.push_back(ms(encodedAt - converted) - conversion.back());
        toEncoded.push_back(ms(captured - captureStart) + ms(encodedAt - converted));
        toDecoded.push_back(ms(captured - captureStart) + ms(decodedAt - converted));
    }
    return {summarize(capture), summarize(conversion), summarize(encoding), summarize(toEncoded),
            summarize(toDecoded)};
}

// ---- the agent's own pipeline ----

class CountingSink : public agent::MediaSink {
  public:
    void broadcast(const protocol::MediaFrame&) override { ++frames; }
    std::atomic<int> frames = 0;
};

struct PipelineRun {
    double framesPerSecond = 0;
    double cpuSecondsPerFrame = 0;
    double cpuShareOfOneCore = 0;
    int frames = 0;
};

PipelineRun runPipeline(const std::string& display, std::int64_t fps,
                        std::chrono::seconds duration) {
    auto sink = std::make_shared<CountingSink>();
    agent::StreamCoordinator coordinator(
        [&](const protocol::CaptureFrameRequest& request) {
            return std::make_unique<agent::X11FrameSource>(request.maxWidth, request.maxHeight,
                                                           request.displayID, fps, display);
        },
        {sink}, agent::H264Encoder::Settings{});
    protocol::CaptureFrameRequest request;
    request.maxWidth = 3840;
    request.maxHeight = 2160;
    blockingWait(coordinator.startStream(request));
    std::this_thread::sleep_for(1s);  // past the first key frame
    const int firstFrames = sink->frames;
    const double firstCpu = processCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    const int frames = sink->frames - firstFrames;
    const double cpu = processCpuSeconds() - firstCpu;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    blockingWait(coordinator.stopStream());
    return {frames / seconds, frames > 0 ? cpu / frames : 0, cpu / seconds, frames};
}

// ---- ffmpeg x11grab at the same settings ----

struct FfmpegRun {
    double cpuSecondsPerFrame = 0;
    double framesPerSecond = 0;
    bool ran = false;
};

FfmpegRun runFfmpeg(const std::string& display, int width, int height, int frames) {
    const std::int64_t bitRate = agent::H264Encoder::recommendedBitRate(width, height, 30);
    const auto limit = agent::H264Encoder::dataRateLimits(bitRate, 2.0);
    const std::string peak = std::to_string(limit->bytes * 8);
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-y",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     "30",
                                     "-video_size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "-i",
                                     display,
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "ultrafast",
                                     "-tune",
                                     "zerolatency",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-x264-params",
                                     "cabac=1:8x8dct=1:sliced-threads=1:threads=4",
                                     "-b:v",
                                     std::to_string(bitRate),
                                     "-maxrate",
                                     peak,
                                     "-bufsize",
                                     peak,
                                     "-g",
                                     "60",
                                     "-frames:v",
                                     std::to_string(frames),
                                     "-f",
                                     "h264",
                                     "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return {cpu / frames, frames / seconds, true};
}

void measure(int width, int height) {
    testing::XvfbServer server(width, height);
    const std::string display = server.displayName();
    StageTimes stages;
    PipelineRun ours, fastest, idle;
    FfmpegRun ffmpeg;
    {
        Scene scene(display, width, height);
        stages = timeStages(display, width, height, 300);
        ours = runPipeline(display, 30, 10s);
        ffmpeg = runFfmpeg(display, width, height, 300);
        fastest = runPipeline(display, 1000, 5s);
    }
    std::this_thread::sleep_for(500ms);
    idle = runPipeline(display, 30, 5s);

    std::printf("\n## %dx%d\n\n", width, height);
    std::printf("| measure | median | p99 |\n|---|---|---|\n");
    std::printf("| capture (MIT-SHM grab + copy), ms | %.2f | %.2f |\n", stages.capture.median,
                stages.capture.p99);
    std::printf("| conversion BGRA to I420 (libyuv), ms | %.2f | %.2f |\n",
                stages.conversion.median, stages.conversion.p99);
    std::printf("| encoding (x264), ms | %.2f | %.2f |\n", stages.encoding.median,
                stages.encoding.p99);
    std::printf("| capture to encoded, ms | %.2f | %.2f |\n", stages.captureToEncoded.median,
                stages.captureToEncoded.p99);
    std::printf("| capture to decoded (VideoDecoder), ms | %.2f | %.2f |\n",
                stages.captureToDecoded.median, stages.captureToDecoded.p99);
    std::printf("\n| pipeline | frames/s | CPU s/frame |\n|---|---|---|\n");
    std::printf("| agent at 30 fps | %.1f | %.4f |\n", ours.framesPerSecond,
                ours.cpuSecondsPerFrame);
    std::printf("| agent, as fast as it goes | %.1f | %.4f |\n", fastest.framesPerSecond,
                fastest.cpuSecondsPerFrame);
    if (ffmpeg.ran) {
        std::printf("| ffmpeg x11grab + libx264 at 30 fps | %.1f | %.4f |\n",
                    ffmpeg.framesPerSecond, ffmpeg.cpuSecondsPerFrame);
        std::printf("\nagent CPU per frame / ffmpeg CPU per frame: %.2f\n",
                    ours.cpuSecondsPerFrame / ffmpeg.cpuSecondsPerFrame);
    } else {
        std::printf("| ffmpeg x11grab + libx264 | (ffmpeg not found or failed) | |\n");
    }
    std::printf("static screen for 5 s: %.2f%% of one core, %d frames\n",
                idle.cpuShareOfOneCore * 100, idle.frames);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--scene")
        return runScene(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::vector<std::pair<int, int>> sizes;
    for (int i = 1; i < argc; ++i) {
        int w = 0, h = 0;
        if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2) sizes.emplace_back(w, h);
    }
    if (sizes.empty()) sizes = {{1920, 1080}, {3840, 2160}};
    for (auto [w, h] : sizes) measure(w, h);
    return 0;
}
