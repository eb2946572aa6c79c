// The tray application as a user runs it (a small tool, not a Google Benchmark), under Xvfb with
// a private session bus and keyring, where there is no tray and the panel is a window of its own:
//   - time from launch to the panel's window on screen (its MapNotify);
//   - resident memory of the idle application, and while it serves;
//   - a PNG of the panel while serving, when a path is given.
//
//   app_bench [launches] [screenshot.png]      (default 10 launches)

#include <sys/wait.h>
#include <xcb/xcb.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/secret_service_session.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/xvfb_server.h"
#include "process_stats.h"

namespace {

using namespace harrowlin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::ms;
using bench::statusKiB;
using Environment = std::map<std::string, std::optional<std::string>>;

// Reads the whole file into a string. A file that does not exist yet gives an empty string, so the
// status poll in main simply keeps waiting until the file appears.
std::string readText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Watches the X server for top-level windows being mapped.
class MapWatcher {
  public:
    // Selecting SubstructureNotify on the root window delivers a MapNotify for each child of the
    // root, that is, for each top-level window. main therefore constructs the watcher before it
    // spawns the application, so the panel's map event cannot arrive before anyone is listening.
    explicit MapWatcher(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    ~MapWatcher() { xcb_disconnect(c_); }

    // The next window mapped on the root, waiting up to the deadline.
    std::optional<xcb_window_t> nextMapped(Clock::time_point deadline) {
        // Polls instead of blocking in xcb_wait_for_event, so the deadline is honoured; between
        // empty polls it sleeps 200 µs.
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                // Masking with 0x7F drops the bit that marks events sent through SendEvent, so
                // synthetic map notifications count as well. Every other event is discarded, and
                // the first MapNotify of any top-level window is returned.
                const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
                const xcb_window_t window =
                    reinterpret_cast<xcb_map_notify_event_t*>(event)->window;
                std::free(event);
                if (mapped) return window;
            }
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }

    // The window's pixels as an image.
    QImage grab(xcb_window_t window) {
        // A failed geometry or image request returns a null QImage, which main reports as an
        // unsaved screenshot.
        auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        if (geometry == nullptr) return {};
        const int width = geometry->width, height = geometry->height;
        std::free(geometry);
        // This reads a Z-pixmap with all planes. The stride of width*4 and the RGB32 format below
        // treat the reply as 32 bits per pixel with unpadded rows.
        auto* reply = xcb_get_image_reply(c_,
                                          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                                        static_cast<std::uint16_t>(width),
                                                        static_cast<std::uint16_t>(height), ~0u),
                                          nullptr);
        if (reply == nullptr) return {};
        // The QImage only wraps the reply's buffer, so the copy has to be taken before the reply
        // is freed.
        QImage image(xcb_get_image_data(reply), width, height, width * 4, QImage::Format_RGB32);
        QImage copy = image.copy();
        std::free(reply);
        return copy;
    }

  private:
    // The connection is opened in the constructor and disconnected in the destructor. root_ is the
    // root window of the first screen.
    xcb_connection_t* c_;
    xcb_window_t root_;
};

// Keeps the temporary directory together with the environment that points the application into it,
// so its home and runtime paths stay in use for as long as the session object lives.
struct Session {
    testing::TemporaryDirectory directory;
    Environment environment;
};

// Both directories are created with mode 700 through the shell, with their paths in single quotes.
// Every session built from the same held pair gets the same control port. QT_QPA_PLATFORM is
// mapped to nullopt, which is the same form agent_bench uses to take DISPLAY out of a child's
// environment.
std::unique_ptr<Session> session(const testing::XvfbServer& xvfb,
                                 const testing::SecretServiceSession& keyring, std::uint16_t port) {
    auto s = std::make_unique<Session>();
    std::system(
        ("mkdir -p -m 700 '" + (s->directory / "home") + "' '" + (s->directory / "run") + "'")
            .c_str());
    s->environment = {{"HOME", s->directory / "home"},
                      {"XDG_RUNTIME_DIR", s->directory / "run"},
                      {"DISPLAY", xvfb.displayName()},
                      {"DBUS_SESSION_BUS_ADDRESS", keyring.address()},
                      {"HARROWLIN_CONTROL_PORT", std::to_string(port)},
                      {"QT_QPA_PLATFORM", std::nullopt}};
    return s;
}

void deliver(const Session& s, const std::string& url) {
    testing::ChildProcess later(HARROWLIN_AGENT_APP_PATH, {url}, s.environment);
    later.waitForExit(10s);
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const char* screenshot = argc > 2 ? argv[2] : nullptr;
    testing::XvfbServer xvfb(1920, 1080);
    testing::SecretServiceSession keyring;
    const testing::HeldPortPair ports;

    // Each launch gets a fresh session and watcher. The time runs from just before the spawn to
    // the first top-level window mapped on the display.
    std::vector<double> times;
    for (int i = 0; i < launches; ++i) {
        auto s = session(xvfb, keyring, ports.port());
        MapWatcher watcher(xvfb.displayName());
        const auto launched = Clock::now();
        testing::ChildProcess app(HARROWLIN_AGENT_APP_PATH, {}, s->environment);
        // On a timeout, the application's error output is printed and the tool exits with 1.
        if (!watcher.nextMapped(launched + 20s)) {
            std::fprintf(stderr, "no panel within 20 s: %s\n", app.errors().c_str());
            return 1;
        }
        times.push_back(ms(Clock::now() - launched));
        // Waiting for the exit keeps the next launch from overlapping this one on the same display
        // and port.
        deliver(*s, "harrowlin://quit");
        app.waitForExit(10s);
    }
    // The median is the element at size/2. For example, with 10 launches it is index 5 of the
    // sorted times, the upper of the two middle values.
    std::sort(times.begin(), times.end());
    std::printf("launch to panel shown:      median %6.1f ms   max %6.1f ms   (%d launches)\n",
                times[times.size() / 2], times.back(), launches);

    auto s = session(xvfb, keyring, ports.port());
    MapWatcher watcher(xvfb.displayName());
    testing::ChildProcess app(HARROWLIN_AGENT_APP_PATH, {}, s->environment);
    const auto window = watcher.nextMapped(Clock::now() + 20s);
    if (!window) return 1;
    // After 3 s of settling, VmRSS gives the idle size, while VmHWM also includes the peak reached
    // during startup.
    std::this_thread::sleep_for(3s);
    std::printf("idle application:           resident %6.1f MiB (peak %6.1f MiB)\n",
                statusKiB(app.pid(), "VmRSS") / 1024.0, statusKiB(app.pid(), "VmHWM") / 1024.0);

    deliver(*s, "harrowlin://start");
    const std::string statusFile = s->directory / "home/.harrowlin/agent-status.json";
    // Matches the exact text "running" : true, spacing included, so a file written with other
    // spacing would never match.
    const auto running = [&] {
        return readText(statusFile).find("\"running\" : true") != std::string::npos;
    };
    testing::waitUntil(running, 20s, 10ms);
    std::this_thread::sleep_for(2s);
    std::printf("serving, nobody connected:  resident %6.1f MiB\n",
                statusKiB(app.pid(), "VmRSS") / 1024.0);
    if (screenshot != nullptr) {
        const QImage image = watcher.grab(*window);
        // A failed grab and a failed save are reported the same way, and neither changes the exit
        // status.
        if (image.isNull() || !image.save(QString::fromLocal8Bit(screenshot), "PNG")) {
            std::fprintf(stderr, "could not save the panel to %s\n", screenshot);
        } else {
            std::printf("panel while serving:        %s (%dx%d)\n", screenshot, image.width(),
                        image.height());
        }
    }
    deliver(*s, "harrowlin://quit");
    app.waitForExit(10s);
    return 0;
}
