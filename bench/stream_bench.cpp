// Screen stream speed on a private Xvfb screen, side by side with the pipeline a user would
// otherwise run: ffmpeg's x11grab into libx264 at the same encoder settings, in one run.
//
//   stream_bench [--light] [WIDTHxHEIGHT ...]      (default: 1920x1080 3840x2160)
//
// Per screen size, three scenes, each drawn by a child process of its own (its CPU is not
// counted):
//   - moving: a window of text travels over a background of bars and text while its text scrolls
//     smoothly (a new picture every 16 ms). The agent's pipeline (X11 capture source, stream
//     coordinator, encoder) at 30 fps: frames per second, CPU per frame and by thread, read-to-sent
//     latency and where a frame's time goes (the stages replayed one by one on the same
//     rectangles); ffmpeg's CPU per frame on the same scene; the encoder alone on whole pictures
//     of the scene, back to back (the most frames a second);
//   - light: one 1200x16 line of the screen changes every 100 ms: CPU per second, agent and
//     ffmpeg; the encoder alone on pictures where only such a line changed (x264's cost per
//     frame however little changed);
//   - static: CPU share of one core and frames sent in 10 s (all key frames).
// --light measures the light scene alone, with the picture quality of the still part.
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
#include <filesystem>
#include <fstream>
#include <map>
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
#include "test_pictures.h"
#include "x11_shm_image.h"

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

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// ---- the scenes, drawn by a child process of its own so that its CPU is not counted ----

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

// One 1200x16 line of text changes every 100 ms; the rest stays.
void runLightScene(xcb_connection_t* c, xcb_window_t root, xcb_gcontext_t gc, int width,
                   int height) {
    const auto background = agent::testing::colourBars(width, height);
    putImage(c, root, gc, 0, 0, width, height, background->data(), background->stride());
    xcb_flush(c);
    const int lineWidth = std::min(1200, width), lineHeight = 16;
    for (int step = 1; !sceneStopping; ++step) {
        const auto text = agent::testing::colourBars(lineWidth, 3 * lineHeight, step);
        putImage(c, root, gc, 0, 0, lineWidth, lineHeight,
                 text->data() + static_cast<std::ptrdiff_t>(2 * lineHeight) * text->stride(),
                 text->stride());
        // Drawn where the line is: putImage draws from row 0 of what it is given.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(100ms);
    }
}

int runScene(const std::string& display, int width, int height, const std::string& kind) {
    signal(SIGTERM, [](int) { sceneStopping = 1; });
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, root, 0, nullptr);
    if (kind == "light") {
        runLightScene(c, root, gc, width, height);
        xcb_disconnect(c);
        return 0;
    }

    // Bars and text stay on the background; the window is a page of text, 2 pixels further down
    // the page at every step (smooth scrolling) while it travels, under a title bar.
    const auto background = agent::testing::colourBars(width, height);
    const int windowWidth = width / 3, windowHeight = height * 10 / 27, titleHeight = height / 45;
    const int pageHeight = 2 * windowHeight;
    const auto tall =
        agent::testing::colourBars(windowWidth, 3 * pageHeight);  // text in the last third
    const std::uint8_t* page =
        tall->data() + static_cast<std::ptrdiff_t>(2 * pageHeight) * tall->stride();
    putImage(c, root, gc, 0, 0, width, height, background->data(), background->stride());
    xcb_flush(c);

    auto composed = agent::PixelBuffer::make(width, height);
    std::memcpy(composed->data(), background->data(),
                static_cast<std::size_t>(background->stride()) * static_cast<std::size_t>(height));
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
            std::memcpy(composed->data() + (oldY + r) * composed->stride() + oldX * 4,
                        background->data() + (oldY + r) * background->stride() + oldX * 4,
                        static_cast<std::size_t>(windowWidth) * 4);
        }
        const int scroll = 2 * frame++;
        for (int r = 0; r < windowHeight; ++r) {
            std::uint8_t* row = composed->data() + (y + r) * composed->stride() + x * 4;
            if (r < titleHeight) {
                for (int i = 0; i < windowWidth; ++i)
                    std::memcpy(row + i * 4, "\x90\x50\x20\xFF", 4);
            } else {
                std::memcpy(row, page + ((r + scroll) % pageHeight) * tall->stride(),
                            static_cast<std::size_t>(windowWidth) * 4);
            }
        }
        const int left = std::min(x, oldX), top = std::min(y, oldY);
        const int right = std::max(x, oldX) + windowWidth,
                  bottom = std::max(y, oldY) + windowHeight;
        putImage(c, root, gc, left, top, right - left, bottom - top,
                 composed->data() + top * composed->stride(), composed->stride());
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
    Scene(const std::string& display, int width, int height, const std::string& kind) {
        const std::string self = "/proc/self/exe";
        std::vector<std::string> args = {
            "stream_bench",         "--scene", display, std::to_string(width),
            std::to_string(height), kind};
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

// ---- the agent's pipeline, with each frame's path timed ----

struct Rect {
    int x, y, width, height;
};

// Passes the X11 source's pictures on, noting when each reached the handler and what it read.
class TimedSource : public agent::FrameSource {
  public:
    struct Picture {
        std::uint64_t millis = 0;  // read by the server (truncated to the millisecond)
        Clock::time_point handed;  // the handler had it
        bool partial = false;
        std::vector<Rect> tiles;
    };

    TimedSource(std::unique_ptr<agent::FrameSource> inner, std::mutex& mutex,
                std::vector<Picture>& pictures)
        : inner_(std::move(inner)), mutex_(mutex), pictures_(pictures) {}

    void start(Handler handler) override {
        inner_->start([this, handler = std::move(handler)](
                          std::shared_ptr<const agent::PixelBuffer> picture, std::uint64_t millis) {
            Picture noted{millis, Clock::now(), picture->partial, {}};
            for (const auto& t : picture->tiles)
                noted.tiles.push_back({t.x, t.y, t.width, t.height});
            {
                std::lock_guard guard(mutex_);
                pictures_.push_back(std::move(noted));
            }
            handler(std::move(picture), millis);
        });
    }
    void stop() override { inner_->stop(); }

  private:
    std::unique_ptr<agent::FrameSource> inner_;
    std::mutex& mutex_;
    std::vector<Picture>& pictures_;
};

class TimedSink : public agent::MediaSink {
  public:
    void broadcast(const protocol::MediaFrame& frame) override {
        std::lock_guard guard(mutex);
        sent.emplace_back(frame.meta.presentationTimeMillis, Clock::now());
        bytes += frame.payload.size();
        if (keepPayloads) payloads.push_back(frame.payload);
    }
    bool keepPayloads = false;  // set before the stream starts
    std::vector<protocol::Bytes> payloads;
    std::size_t bytes = 0;
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, Clock::time_point>> sent;
};

// CPU seconds of each thread of this process, by thread id, with its name.
struct ThreadCpu {
    std::string name;
    double seconds = 0;
};
std::map<int, ThreadCpu> threadCpu() {
    std::map<int, ThreadCpu> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat");
        ThreadCpu t;
        std::getline(comm, t.name);
        double nanoseconds = 0;
        schedstat >> nanoseconds;
        t.seconds = nanoseconds / 1e9;
        threads[std::stoi(task.path().filename().string())] = t;
    }
    return threads;
}

// Where the pipeline's CPU went, ms per frame: the capture thread; the encoder's own thread
// (conversion, x264's frame set-up and bitstream, the sinks); x264's slice threads (made by the
// thread that opened the session, whose name they take); the rest of the process.
struct CpuSplit {
    double capture = 0, encoder = 0, x264Slices = 0, rest = 0;
};

CpuSplit splitCpu(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after,
                  int frames) {
    CpuSplit split;
    if (frames <= 0) return split;
    int captureThread = -1;
    for (const auto& [tid, t] : after)
        if (t.name == "capture" && captureThread < 0) captureThread = tid;  // the first made
    for (const auto& [tid, t] : after) {
        const auto it = before.find(tid);
        const double ms =
            1000 * (t.seconds - (it != before.end() ? it->second.seconds : 0)) / frames;
        if (tid == captureThread) {
            split.capture += ms;
        } else if (t.name == "encoder") {
            split.encoder += ms;
        } else if (t.name == "capture") {
            split.x264Slices += ms;
        } else {
            split.rest += ms;
        }
    }
    return split;
}

struct PipelineRun {
    double framesPerSecond = 0;
    double cpuMsPerFrame = 0;
    double cpuShareOfOneCore = 0;
    int frames = 0;
    Summary readToHanded, handedToSent, readToSent;  // ms
    double partialShare = 0;                         // of the pictures, the partial ones
    double readShare = 0;                            // of the screen, what a picture read
    double megabitsPerSecond = 0;
    std::vector<std::vector<Rect>> tileSets;  // what the pictures read, for the replay
    CpuSplit cpu;
    std::string memory;                     // resident memory while streaming
    std::vector<protocol::Bytes> payloads;  // the stream, when asked for
};

// Resident memory of this process: all of it, and its anonymous and shared-memory parts.
std::string residentMemory() {
    std::ifstream status("/proc/self/status");
    std::string result;
    for (std::string line; std::getline(status, line);) {
        for (const char* field : {"VmRSS:", "RssAnon:", "RssShmem:"}) {
            if (line.rfind(field, 0) == 0) {
                std::string value = line.substr(std::strlen(field));
                value.erase(0, value.find_first_not_of(" \t"));
                result += std::string(result.empty() ? "" : ", ") + field + " " + value;
            }
        }
    }
    return result;
}

PipelineRun runPipeline(const std::string& display, std::int64_t fps, std::chrono::seconds duration,
                        std::chrono::seconds warmUp = std::chrono::seconds(1),
                        bool keepStream = false) {
    auto sink = std::make_shared<TimedSink>();
    sink->keepPayloads = keepStream;
    std::mutex mutex;
    std::vector<TimedSource::Picture> pictures;
    agent::StreamCoordinator coordinator(
        [&](const protocol::CaptureFrameRequest& request) {
            return std::make_unique<TimedSource>(
                std::make_unique<agent::X11FrameSource>(request.maxWidth, request.maxHeight,
                                                        request.displayID, fps, display),
                mutex, pictures);
        },
        {sink}, agent::H264Encoder::Settings{});
    protocol::CaptureFrameRequest request;
    request.maxWidth = 3840;
    request.maxHeight = 2160;
    blockingWait(coordinator.startStream(request));
    std::this_thread::sleep_for(warmUp);  // past the first key frame
    std::size_t firstFrames = 0, firstPictures = 0, firstBytes = 0;
    {
        std::lock_guard guard(sink->mutex);
        firstFrames = sink->sent.size();
        firstBytes = sink->bytes;
    }
    {
        std::lock_guard guard(mutex);
        firstPictures = pictures.size();
    }
    const double firstCpu = processCpuSeconds();
    const auto threadsBefore = threadCpu();
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    const auto threadsAfter = threadCpu();
    std::size_t frames = 0, bytes = 0;
    {
        std::lock_guard guard(sink->mutex);
        frames = sink->sent.size() - firstFrames;
        bytes = sink->bytes;
    }
    const double cpu = processCpuSeconds() - firstCpu;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string memory = residentMemory();
    blockingWait(coordinator.stopStream());

    PipelineRun run;
    run.frames = static_cast<int>(frames);
    run.framesPerSecond = static_cast<double>(frames) / seconds;
    run.cpuMsPerFrame = frames > 0 ? 1000 * cpu / static_cast<double>(frames) : 0;
    run.cpuShareOfOneCore = cpu / seconds;
    run.megabitsPerSecond = static_cast<double>(bytes - firstBytes) * 8 / seconds / 1e6;
    run.cpu = splitCpu(threadsBefore, threadsAfter, static_cast<int>(frames));
    run.memory = memory;
    run.payloads = std::move(sink->payloads);

    // Times of the monotonic clock in ms, as the pictures' presentation times are.
    auto millisOf = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
    };
    std::map<std::uint64_t, Clock::time_point> sentAt(sink->sent.begin(), sink->sent.end());
    std::vector<double> toHanded, toSent, handedToSent;
    int partial = 0;
    double readPixels = 0;
    for (std::size_t i = firstPictures; i < pictures.size(); ++i) {
        const auto& p = pictures[i];
        // The read ended somewhere in the millisecond after p.millis: half of one is added.
        const double read = static_cast<double>(p.millis) + 0.5;
        toHanded.push_back(millisOf(p.handed) - read);
        if (auto it = sentAt.find(p.millis); it != sentAt.end()) {
            toSent.push_back(millisOf(it->second) - read);
            handedToSent.push_back(ms(it->second - p.handed));
        }
        partial += p.partial ? 1 : 0;
        for (const auto& t : p.tiles) readPixels += static_cast<double>(t.width) * t.height;
        if (run.tileSets.size() < 300) run.tileSets.push_back(p.tiles);
    }
    const std::size_t counted = pictures.size() - firstPictures;
    run.readToHanded = summarize(toHanded);
    run.readToSent = summarize(toSent);
    run.handedToSent = summarize(handedToSent);
    run.partialShare =
        counted > 0 ? static_cast<double>(partial) / static_cast<double>(counted) : 0;
    run.readShare = readPixels;  // divided by the screen's pixels by the caller
    if (counted > 0) run.readShare /= static_cast<double>(counted);
    return run;
}

// ---- the stages replayed one by one on the rectangles the pipeline read ----

struct Replay {
    Summary read, conversion;  // ms per picture
};

Replay replayStages(const std::string& display, int width, int height,
                    const std::vector<std::vector<Rect>>& tileSets) {
    agent::x11::X11Display connection(display);
    agent::ShmImage image(connection, width, height);
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height), u(y.size() / 4),
        v(y.size() / 4);
    std::vector<double> read, conversion;
    for (const auto& tiles : tileSets) {
        auto start = Clock::now();
        std::vector<xcb_shm_get_image_cookie_t> cookies;
        std::size_t offset = 0;
        for (const Rect& t : tiles) {
            cookies.push_back(image.request(t.x, t.y, t.width, t.height, offset));
            offset += static_cast<std::size_t>(t.width) * t.height * 4;
        }
        for (auto cookie : cookies) image.await(cookie);
        const auto readDone = Clock::now();
        offset = 0;
        for (const Rect& t : tiles) {
            libyuv::ARGBToI420(image.data() + offset, t.width * 4, y.data() + t.y * width + t.x,
                               width, u.data() + (t.y / 2) * (width / 2) + t.x / 2, width / 2,
                               v.data() + (t.y / 2) * (width / 2) + t.x / 2, width / 2, t.width,
                               t.height);
            offset += static_cast<std::size_t>(t.width) * t.height * 4;
        }
        read.push_back(ms(readDone - start));
        conversion.push_back(ms(Clock::now() - readDone));
    }
    return {summarize(read), summarize(conversion)};
}

// ---- picture quality of a stream ----

// PSNR (dB) of the stream's first and last pictures against the screen as it is now, outside the
// rectangle that keeps changing (the rest of the screen stayed as it was all along).
struct StillQuality {
    double first = 0, last = 0;
};

StillQuality stillQuality(const std::string& display, int width, int height,
                          const std::vector<protocol::Bytes>& stream, int changingRows) {
    agent::x11::X11Display connection(display);
    agent::ShmImage image(connection, width, height);
    image.grab(0, 0);
    agent::PixelBuffer screen;
    screen.width = width;
    screen.height = height;
    screen.tiles.push_back({0, 0, width, height, image.data(), image.stride()});
    sdk::VideoDecoder decoder;
    std::shared_ptr<const sdk::PixelBuffer> first, last;
    decoder.setOnDecoded([&](std::shared_ptr<const sdk::PixelBuffer> picture, std::uint64_t) {
        if (!first) first = picture;
        last = std::move(picture);
    });
    std::uint64_t id = 0;
    for (const auto& payload : stream) {
        try {
            decoder.decode(payload, id++);
        } catch (const sdk::VideoDecoder::DecoderError&) {
            // Pictures before the first key frame.
        }
    }
    decoder.finish();
    StillQuality quality;
    auto measure = [&](const std::shared_ptr<const sdk::PixelBuffer>& picture) {
        if (!picture || picture->width != width || picture->height < height) return 0.0;
        return agent::testing::psnr(screen, picture->bytes.data(), picture->stride, 0, changingRows,
                                    width, height - changingRows);
    };
    quality.first = measure(first);
    quality.last = measure(last);
    return quality;
}

// ---- the encoder alone: distinct pictures of the scene encoded whole, back to back ----

struct EncoderAlone {
    double framesPerSecond = 0;
    double cpuMsPerFrame = 0;            // conversion of the whole picture and x264
    double conversionCpuMsPerFrame = 0;  // the whole conversion alone
};

// The whole screen read now, in a picture with bytes of its own.
std::shared_ptr<agent::PixelBuffer> grabWhole(agent::ShmImage& image, int width, int height) {
    image.grab(0, 0);
    auto picture = agent::PixelBuffer::make(width, height);
    std::memcpy(picture->data(), image.data(), static_cast<std::size_t>(image.stride()) * height);
    return picture;
}

EncoderAlone encodeAlone(const std::string& display, int width, int height, int frames) {
    agent::x11::X11Display connection(display);
    agent::ShmImage image(connection, width, height);
    std::vector<std::shared_ptr<agent::PixelBuffer>> pictures;
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_for(33ms);  // as far apart as the pipeline's pictures
        pictures.push_back(grabWhole(image, width, height));
    }
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height), u(y.size() / 4),
        v(y.size() / 4);
    double cpu0 = processCpuMs();
    for (const auto& p : pictures)
        libyuv::ARGBToI420(p->data(), p->stride(), y.data(), width, u.data(), width / 2, v.data(),
                           width / 2, width, height);
    const double conversion = (processCpuMs() - cpu0) / frames;

    agent::H264Encoder encoder;
    encoder.setOnEncoded([](agent::EncodedVideoFrame) {});
    encoder.encode(pictures[0], 0);  // the session is made outside the measure
    encoder.finish();
    cpu0 = processCpuMs();
    const auto start = Clock::now();
    for (int i = 1; i < frames; ++i)
        encoder.encode(pictures[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i) * 33);
    encoder.finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {(frames - 1) / seconds, (processCpuMs() - cpu0) / (frames - 1), conversion};
}

// ---- the encoder alone on nearly unchanged pictures: what x264 costs per frame however little
// changed ----

// The screen read once and encoded whole, then pictures in which only one 1200x16 tile changed,
// encoded back to back 33 ms apart in presentation time (no key frame among them): the CPU per
// frame, conversion of the tile and x264 included. The first pictures are not measured: until the
// rate control has settled on its quantiser, x264 codes the unchanged macroblocks again whenever
// the quantiser falls.
double encodeNearlyUnchanged(const std::string& display, int width, int height) {
    agent::x11::X11Display connection(display);
    agent::ShmImage image(connection, width, height);
    const auto whole = grabWhole(image, width, height);

    const int tileWidth = std::min(1200, width - 64), tileHeight = 16;
    std::vector<std::shared_ptr<agent::PixelBuffer>> pictures;
    for (int i = 0; i < 55; ++i) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(
            static_cast<std::size_t>(tileWidth) * 4 * tileHeight,
            static_cast<std::uint8_t>(i % 2 == 0 ? 0x20 : 0xE0));
        auto picture = std::make_shared<agent::PixelBuffer>();
        picture->width = width;
        picture->height = height;
        picture->partial = true;
        picture->tiles.push_back(
            {64, height / 2, tileWidth, tileHeight, bytes->data(), tileWidth * 4});
        picture->storage = std::move(bytes);
        pictures.push_back(std::move(picture));
    }
    agent::H264Encoder encoder;
    encoder.setOnEncoded([](agent::EncodedVideoFrame) {});
    constexpr std::size_t kSettling = 15;
    encoder.encode(whole, 0);
    double cpu0 = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (i == kSettling) cpu0 = processCpuMs();
        encoder.encode(pictures[i], static_cast<std::uint64_t>(i + 1) * 33);
    }
    encoder.finish();
    return (processCpuMs() - cpu0) / static_cast<double>(pictures.size() - kSettling);
}

// ---- ffmpeg x11grab at the same settings ----

struct FfmpegRun {
    double cpuMsPerFrame = 0;
    double cpuSecondsPerSecond = 0;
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
    return {1000 * cpu / frames, cpu / seconds, frames / seconds, true};
}

// Only the light scene, agent and ffmpeg: for trying rate-control settings quickly.
void measureLight(int width, int height) {
    testing::XvfbServer server(width, height);
    const std::string display = server.displayName();
    Scene scene(display, width, height, "light");
    const PipelineRun light = runPipeline(display, 30, 10s, 1s, true);
    const StillQuality quality = stillQuality(display, width, height, light.payloads, 16);
    const FfmpegRun ffmpeg = runFfmpeg(display, width, height, 300);
    std::printf(
        "%dx%d light: agent %.4f CPU/s, %.1f frames/s, %.2f Mbit/s, %.2f ms per frame; "
        "ffmpeg %.4f CPU/s; ratio %.2f; PSNR still part first %.1f dB, last %.1f dB\n",
        width, height, light.cpuShareOfOneCore, light.framesPerSecond, light.megabitsPerSecond,
        light.cpuMsPerFrame, ffmpeg.cpuSecondsPerSecond,
        ffmpeg.ran ? light.cpuShareOfOneCore / ffmpeg.cpuSecondsPerSecond : 0.0, quality.first,
        quality.last);
    std::printf(
        "light CPU ms per frame by thread: capture %.2f, encoder %.2f, x264 slices %.2f, rest "
        "%.2f\n",
        light.cpu.capture, light.cpu.encoder, light.cpu.x264Slices, light.cpu.rest);
    std::printf(
        "encoder alone on nearly unchanged pictures (one 1200x16 tile): %.2f ms CPU per frame\n",
        encodeNearlyUnchanged(display, width, height));
    std::fflush(stdout);
}

void measure(int width, int height) {
    testing::XvfbServer server(width, height);
    const std::string display = server.displayName();
    PipelineRun moving, light, idle;
    double nearlyUnchangedMs = 0;
    Replay replay;
    EncoderAlone alone;
    FfmpegRun ffmpegMoving, ffmpegLight;
    StillQuality lightQuality;
    std::vector<double> ratios;  // agent / ffmpeg CPU per frame, pair by pair
    {
        Scene scene(display, width, height, "moving");
        // Agent and ffmpeg alternate, so that a change of the machine's load between them shows
        // as a spread of the pairs' ratios rather than as one skewed figure.
        for (int pair = 0; pair < 3; ++pair) {
            auto run = runPipeline(display, 30, 10s);
            auto ffmpeg = runFfmpeg(display, width, height, 300);
            if (ffmpeg.ran) ratios.push_back(run.cpuMsPerFrame / ffmpeg.cpuMsPerFrame);
            if (pair == 0) {
                moving = std::move(run);
                ffmpegMoving = ffmpeg;
            }
        }
        replay = replayStages(display, width, height, moving.tileSets);
        // About 250 MB of pictures: 30 at 4K, 120 at 1080p.
        alone = encodeAlone(display, width, height,
                            std::clamp(250'000'000 / (width * height * 4), 10, 120));
    }
    {
        Scene scene(display, width, height, "light");
        light = runPipeline(display, 30, 10s, 1s, true);
        lightQuality = stillQuality(display, width, height, light.payloads, 16);
        nearlyUnchangedMs = encodeNearlyUnchanged(display, width, height);
        ffmpegLight = runFfmpeg(display, width, height, 300);
    }
    std::this_thread::sleep_for(500ms);
    // A still screen's steady state: past the first two key frames, of which x264 takes longer
    // over the second.
    idle = runPipeline(display, 30, 10s, 3s);

    const double screen = static_cast<double>(width) * height;
    std::printf("\n## %dx%d\n\n", width, height);
    std::printf("| moving scene | agent | ffmpeg x11grab + libx264 |\n|---|---|---|\n");
    std::printf("| frames/s | %.1f | %.1f |\n", moving.framesPerSecond,
                ffmpegMoving.framesPerSecond);
    std::printf("| CPU ms per frame | %.2f | %.2f |\n", moving.cpuMsPerFrame,
                ffmpegMoving.cpuMsPerFrame);
    std::printf("| cores used | %.2f | |\n", moving.cpuShareOfOneCore);
    std::printf("| Mbit/s | %.2f | |\n", moving.megabitsPerSecond);
    if (!ratios.empty()) {
        std::printf("\nagent / ffmpeg CPU per frame, three pairs run back to back:");
        for (double r : ratios) std::printf(" %.2f", r);
        auto sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf(" (median %.2f; the table shows the first pair)\n", sorted[sorted.size() / 2]);
    }
    // x264 works on its slice threads and, for its frame set-up (copy-in, lowres analysis for
    // rate control) and bitstream, on the encoder's thread; the pipeline's own work is the capture
    // thread, the conversion and the hand-offs.
    std::printf(
        "pipeline's own work per frame beyond x264: capture thread %.2f ms + conversion "
        "%.2f ms (replayed median) + encoder thread's rest (at most %.2f ms, x264's frame "
        "set-up included)\n",
        moving.cpu.capture, replay.conversion.median,
        std::max(0.0, moving.cpu.encoder - replay.conversion.median));
    std::printf(
        "encoder alone on whole pictures: %.1f frames/s, %.2f ms CPU per frame, of which "
        "whole conversion %.2f ms\n",
        alone.framesPerSecond, alone.cpuMsPerFrame, alone.conversionCpuMsPerFrame);
    auto printSplit = [](const char* what, const CpuSplit& c) {
        std::printf(
            "%s CPU ms per frame by thread: capture %.2f, encoder %.2f (conversion, x264's "
            "frame set-up and bitstream, sinks), x264 slices %.2f, rest %.2f\n",
            what, c.capture, c.encoder, c.x264Slices, c.rest);
    };
    printSplit("moving:", moving.cpu);
    std::printf(
        "this process resident while streaming the moving scene (earlier sizes' runs "
        "included): %s\n",
        moving.memory.c_str());
    printSplit("light:", light.cpu);
    std::printf("pictures: %.0f%% partial; a picture read %.1f%% of the screen on average\n",
                100 * moving.partialShare, 100 * moving.readShare / screen);
    std::printf("\n| a frame's path (moving scene) | median ms | p99 ms |\n|---|---|---|\n");
    std::printf("| read to sent (to the sinks) | %.2f | %.2f |\n", moving.readToSent.median,
                moving.readToSent.p99);
    std::printf("| read to the handler (cursor, picture made) | %.2f | %.2f |\n",
                moving.readToHanded.median, moving.readToHanded.p99);
    std::printf(
        "| handler to sent (wait for the encoder, conversion, x264, sinks) | %.2f | %.2f |\n",
        moving.handedToSent.median, moving.handedToSent.p99);
    std::printf("| replayed: MIT-SHM read of the picture's rectangles | %.2f | %.2f |\n",
                replay.read.median, replay.read.p99);
    std::printf("| replayed: conversion of those rectangles to I420 | %.2f | %.2f |\n",
                replay.conversion.median, replay.conversion.p99);

    std::printf("\n| light activity (1200x16 every 100 ms) | agent | ffmpeg |\n|---|---|---|\n");
    std::printf("| CPU per second | %.4f | %.4f |\n", light.cpuShareOfOneCore,
                ffmpegLight.cpuSecondsPerSecond);
    std::printf("| frames/s | %.1f | %.1f |\n", light.framesPerSecond, ffmpegLight.framesPerSecond);
    std::printf("| Mbit/s | %.2f | |\n", light.megabitsPerSecond);
    std::printf("| CPU ms per frame sent | %.2f | %.2f |\n", light.cpuMsPerFrame,
                ffmpegLight.cpuMsPerFrame);
    std::printf(
        "| encoder alone on nearly unchanged pictures (one 1200x16 tile), CPU ms per frame | "
        "%.2f | |\n",
        nearlyUnchangedMs);
    if (ffmpegLight.ran && ffmpegLight.cpuSecondsPerSecond > 0)
        std::printf("\nagent / ffmpeg CPU per second: %.2f\n",
                    light.cpuShareOfOneCore / ffmpegLight.cpuSecondsPerSecond);
    std::printf(
        "light: PSNR of the still part of the screen, first picture %.1f dB, last %.1f dB\n",
        lightQuality.first, lightQuality.last);
    std::printf("static screen for 10 s: %.2f%% of one core, %d frames\n",
                idle.cpuShareOfOneCore * 100, idle.frames);
    printSplit("static:", idle.cpu);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--scene")
        return runScene(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::vector<std::pair<int, int>> sizes;
    bool lightOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--light") lightOnly = true;
        int w = 0, h = 0;
        if (std::sscanf(argv[i], "%dx%d", &w, &h) == 2) sizes.emplace_back(w, h);
    }
    if (sizes.empty()) sizes = {{1920, 1080}, {3840, 2160}};
    for (auto [w, h] : sizes) lightOnly ? measureLight(w, h) : measure(w, h);
    return 0;
}
