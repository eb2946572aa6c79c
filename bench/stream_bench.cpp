// Screen stream speed on a private Xvfb screen with a moving scene (a window of text that travels
// over a background of bars and text while its text scrolls smoothly), side by side with the
// pipeline a user would otherwise run: ffmpeg's x11grab into libx264 at the same encoder settings.
//
//   stream_bench [WIDTHxHEIGHT ...]      (default: 1920x1080 3840x2160)
//
// Per screen size it reports:
//   - capture (MIT-SHM grab plus the copy out), conversion (BGRA to I420) and encoding, each per
//     frame (median and p99, ms), and capture-to-encoded and capture-to-decoded latency, from a
//     run that times each stage at 30 frames a second;
//   - the agent's own pipeline (X11 capture source, stream coordinator, encoder) at 30 fps:
//     frames per second sustained and CPU seconds per frame; and the most frames per second that
//     capture and encoding reach back to back;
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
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

    // Bars and text stay on the background; the window is a page of text, 2 pixels further down
    // the page at every step (smooth scrolling) while it travels, under a title bar.
    const auto background = agent::testing::colourBars(width, height);
    const int windowWidth = width / 3, windowHeight = height * 10 / 27, titleHeight = height / 45;
    const int pageHeight = 2 * windowHeight;
    const auto tall =
        agent::testing::colourBars(windowWidth, 3 * pageHeight);  // text in the last third
    const std::uint8_t* page =
        tall->bytes.data() + static_cast<std::ptrdiff_t>(2 * pageHeight) * tall->stride;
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
        const int scroll = 2 * frame++;
        for (int r = 0; r < windowHeight; ++r) {
            std::uint8_t* row = composed->bytes.data() + (y + r) * composed->stride + x * 4;
            if (r < titleHeight) {
                for (int i = 0; i < windowWidth; ++i)
                    std::memcpy(row + i * 4, "\x90\x50\x20\xFF", 4);
            } else {
                std::memcpy(row, page + ((r + scroll) % pageHeight) * tall->stride,
                            static_cast<std::size_t>(windowWidth) * 4);
            }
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
    // Wall time of each stage, and the CPU time of the whole process during it (the encoder's
    // slice threads included).
    Summary capture, conversion, encoding, decoding, captureToEncoded, captureToDecoded;
    Summary captureCpu, conversionCpu, encodingCpu, decodingCpu;
};

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

StageTimes timeStages(const std::string& display, int width, int height, int frames) {
    agent::x11::X11Display connection(display);
    agent::ShmImage image(connection, width, height);
    agent::H264Encoder encoder;
    sdk::VideoDecoder decoder;
    std::vector<double> capture, conversion, encoding, decoding, toEncoded, toDecoded;
    std::vector<double> captureCpu, conversionCpu, encodingCpu, decodingCpu;
    // The frame comes from the encoder's thread; each step waits for it.
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<agent::EncodedVideoFrame> encoded;
    Clock::time_point encodedAt;
    encoder.setOnEncoded([&](agent::EncodedVideoFrame frame) {
        std::lock_guard guard(mutex);
        encodedAt = Clock::now();
        encoded = std::move(frame);
        arrived.notify_all();
    });
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height), u(y.size() / 4),
        v(y.size() / 4);

    // One picture reused, as the capture source reuses its pool.
    auto picture = agent::PixelBuffer::make(width, height);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(next);
        next += 33ms;
        const double cpu0 = processCpuMs();
        const auto captureStart = Clock::now();
        image.grab(0, 0);
        std::memcpy(picture->bytes.data(), image.data(), picture->bytes.size());
        const auto captured = Clock::now();
        const double cpu1 = processCpuMs();
        libyuv::ARGBToI420(picture->bytes.data(), picture->stride, y.data(), width, u.data(),
                           width / 2, v.data(), width / 2, width, height);
        const auto converted = Clock::now();
        const double cpu2 = processCpuMs();
        encoder.encode(picture, static_cast<std::uint64_t>(i) * 33);
        {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return encoded.has_value(); });
        }
        const double cpu3 = processCpuMs();
        const auto decodeStart = Clock::now();
        decoder.decode(encoded->data, encoded->frameID);
        const auto decodedAt = Clock::now();
        const double cpu4 = processCpuMs();

        // The encoder converts again inside encode; its own share is the rest.
        const double convertMs = ms(converted - captured), captureMs = ms(captured - captureStart);
        const double encodeMs = ms(encodedAt - converted);
        capture.push_back(captureMs);
        conversion.push_back(convertMs);
        encoding.push_back(encodeMs - convertMs);
        decoding.push_back(ms(decodedAt - decodeStart));
        toEncoded.push_back(captureMs + encodeMs);
        toDecoded.push_back(captureMs + encodeMs + ms(decodedAt - decodeStart));
        captureCpu.push_back(cpu1 - cpu0);
        conversionCpu.push_back(cpu2 - cpu1);
        encodingCpu.push_back(cpu3 - cpu2 - (cpu2 - cpu1));
        decodingCpu.push_back(cpu4 - cpu3);
        std::lock_guard guard(mutex);
        encoded.reset();
    }
    return {summarize(capture),    summarize(conversion),    summarize(encoding),
            summarize(decoding),   summarize(toEncoded),     summarize(toDecoded),
            summarize(captureCpu), summarize(conversionCpu), summarize(encodingCpu),
            summarize(decodingCpu)};
}

// The most frames a second: capture and encoding back to back, as the capture source and the
// encoder's own thread overlap them. The scene changes only 60 times a second, so distinct
// pictures of it are captured first and encoded in turn while each step still grabs the screen.
double mostFramesPerSecond(const std::string& display, int width, int height, int frames) {
    agent::x11::X11Display connection(display);
    agent::ShmImage image(connection, width, height);
    std::vector<std::shared_ptr<agent::PixelBuffer>> pictures;
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_for(17ms);
        image.grab(0, 0);
        auto picture = agent::PixelBuffer::make(width, height);
        std::memcpy(picture->bytes.data(), image.data(), picture->bytes.size());
        pictures.push_back(std::move(picture));
    }
    agent::H264Encoder encoder;
    encoder.setOnEncoded([](agent::EncodedVideoFrame) {});
    encoder.encode(pictures[0], 0);  // the session is made outside the measure
    auto scratch = agent::PixelBuffer::make(width, height);
    const auto start = Clock::now();
    for (int i = 1; i < frames; ++i) {
        image.grab(0, 0);
        std::memcpy(scratch->bytes.data(), image.data(), scratch->bytes.size());
        encoder.encode(pictures[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i) * 17);
    }
    encoder.finish();
    return (frames - 1) / std::chrono::duration<double>(Clock::now() - start).count();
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
    PipelineRun ours, idle;
    double most = 0;
    FfmpegRun ffmpeg;
    {
        Scene scene(display, width, height);
        stages = timeStages(display, width, height, 300);
        ours = runPipeline(display, 30, 10s);
        ffmpeg = runFfmpeg(display, width, height, 300);
        // About 250 MB of pictures: 30 at 4K, 120 at 1080p.
        most = mostFramesPerSecond(display, width, height,
                                   std::clamp(250'000'000 / (width * height * 4), 10, 120));
    }
    std::this_thread::sleep_for(500ms);
    idle = runPipeline(display, 30, 5s);

    std::printf("\n## %dx%d\n\n", width, height);
    std::printf("| per frame | median ms | p99 ms | CPU ms, median |\n|---|---|---|---|\n");
    auto row = [](const char* what, Summary wall, std::optional<Summary> cpu) {
        if (cpu) {
            std::printf("| %s | %.2f | %.2f | %.2f |\n", what, wall.median, wall.p99, cpu->median);
        } else {
            std::printf("| %s | %.2f | %.2f | |\n", what, wall.median, wall.p99);
        }
    };
    row("capture (MIT-SHM grab + copy)", stages.capture, stages.captureCpu);
    row("conversion BGRA to I420 (libyuv)", stages.conversion, stages.conversionCpu);
    row("encoding (x264, 4 slice threads)", stages.encoding, stages.encodingCpu);
    row("decoding (VideoDecoder, to BGRA)", stages.decoding, stages.decodingCpu);
    row("capture to encoded", stages.captureToEncoded, std::nullopt);
    row("capture to decoded", stages.captureToDecoded, std::nullopt);
    std::printf("\n| pipeline | frames/s | CPU s/frame |\n|---|---|---|\n");
    std::printf("| agent at 30 fps | %.1f | %.4f |\n", ours.framesPerSecond,
                ours.cpuSecondsPerFrame);
    std::printf("| agent, capture + encoding back to back | %.1f | |\n", most);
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
