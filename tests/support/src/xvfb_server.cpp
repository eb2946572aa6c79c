/*
 * Starts a private Xvfb server for tests and reshapes its RandR layout of outputs, monitors and
 * primary output. The constructor forks and execs Xvfb, which picks a free display and reports its
 * number over a pipe; the destructor terminates it. Each set-up method opens its own short-lived
 * Connection to that display, resolves output ids and atoms by name, sends one RandR request and
 * turns X errors into exceptions. edidWithProductName builds a minimal EDID block for
 * setOutputEdid.
 */
#include "harrowlin/testing/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/testing/wait_until.h"

namespace harrowlin::testing {
namespace {

// Searches each PATH directory in turn, or /usr/bin then /bin when PATH is unset. Empty entries
// are skipped, so "/a::/b" tries only /a and /b, and the start <= size bound still visits a final
// entry after the last colon.
std::string findXvfb() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error("Xvfb not found on PATH (scripts/setup installs it)");
}

// A short-lived connection for one set-up step.
class Connection {
  public:
    // Ties the connection to the first screen's root. Asking for RandR 1.5 announces the version
    // the client speaks, which newer requests such as monitor setting depend on; the reply itself
    // is discarded.
    explicit Connection(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c_)) {
            xcb_disconnect(c_);
            throw std::runtime_error("cannot connect to Xvfb " + display);
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        auto* version =
            xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr);
        std::free(version);
    }
    ~Connection() { xcb_disconnect(c_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }

    // only_if_exists is 0, so a name the server does not know yet is created rather than returned
    // as XCB_NONE.
    xcb_atom_t atom(std::string_view name) const {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr);
        if (reply == nullptr) throw std::runtime_error("xcb_intern_atom failed");
        xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    // Returns the first output whose name matches exactly. Outputs whose info cannot be read are
    // skipped, and no match throws.
    xcb_randr_output_t output(std::string_view name) const {
        auto* resources = xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
        if (resources == nullptr)
            throw std::runtime_error("xcb_randr_get_screen_resources_current failed");
        const xcb_randr_output_t* outputs =
            xcb_randr_get_screen_resources_current_outputs(resources);
        int count = xcb_randr_get_screen_resources_current_outputs_length(resources);
        xcb_randr_output_t found = XCB_NONE;
        for (int i = 0; i < count && found == XCB_NONE; ++i) {
            auto* info = xcb_randr_get_output_info_reply(
                c_, xcb_randr_get_output_info(c_, outputs[i], XCB_CURRENT_TIME), nullptr);
            if (info == nullptr) continue;
            std::string_view outputName(
                reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info)));
            if (outputName == name) found = outputs[i];
            std::free(info);
        }
        // outputs points into resources, so resources is freed only after the loop has finished
        // with it.
        std::free(resources);
        if (found == XCB_NONE)
            throw std::runtime_error("Xvfb has no output named " + std::string(name));
        return found;
    }

    // Blocks until the checked request's error or completion is known. It also throws when the
    // connection has broken, a case where no error structure is returned.
    void check(xcb_void_cookie_t cookie, const char* call) const {
        if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
            int code = error->error_code;
            std::free(error);
            throw std::runtime_error(std::string(call) + " failed with X error " +
                                     std::to_string(code));
        }
        if (xcb_connection_has_error(c_))
            throw std::runtime_error(std::string(call) + ": connection broken");
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t root_;
};

}  // namespace

XvfbServer::XvfbServer(int width, int height, bool randr) {
    const std::string xvfb = findXvfb();
    // Depth is fixed at 24, giving for example 1920x1080x24.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // MIT-SHM, XFIXES, DAMAGE and XTEST are on by default; RANDR is asked for explicitly.
    std::vector<std::string> args = {
        xvfb,   "-displayfd", "3",   "-screen",  "0",
        screen, "-nolisten",  "tcp", "-noreset", randr ? "+extension" : "-extension",
        "RANDR"};
    // argv is built before fork so the child does not need to allocate.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    // Both ends are close-on-exec, so Xvfb inherits neither unless fd 3 is set up below.
    agent::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Xvfb writes its display number to fd 3 because of -displayfd 3. dup2 leaves the new fd 3
        // without close-on-exec, but dup2 onto itself would leave the flag set, so when the pipe
        // end already is 3 the flag is cleared by hand.
        if (writeEnd.get() == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(writeEnd.get(), 3);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // With the parent's write end closed, a child that exits without writing makes read return 0
    // instead of blocking.
    writeEnd.reset();

    // Xvfb writes the display number once it accepts connections.
    std::string number;
    // The loop stops at the 20 s deadline, on end of file or a read error, or at the first
    // newline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool done = false;
    while (!done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{readEnd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) break;
        char buffer[32];
        ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !done; ++i) {
            // Characters after the newline are ignored: "99" followed by a newline yields the
            // display :99.
            if (buffer[i] == '\n')
                done = true;
            else
                number.push_back(buffer[i]);
        }
    }
    readEnd.reset();
    // The child is killed and reaped so no zombie or stray server is left behind.
    if (!done || number.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start (run it by hand to see why)");
    }
    displayName_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // waitpid with WNOHANG is nonzero once the child is reaped or cannot be waited for; if
    // waitUntil gives up, the server is killed outright and reaped.
    if (!waitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void XvfbServer::addMonitor(std::string_view name, int x, int y, int width, int height,
                            const std::vector<std::string>& outputs) const {
    Connection c(displayName_);
    std::vector<xcb_randr_output_t> ids;
    // Output names are resolved first, so an unknown name throws before anything is sent.
    for (const auto& output : outputs) ids.push_back(c.output(output));

    // libxcb-randr 1.15's xcb_randr_set_monitor sends an uninitialised length (the connection then
    // closes), so the request is laid out here: window, MONITORINFO, outputs.
    struct {
        std::uint8_t majorOpcode, minorOpcode;
        std::uint16_t length;
        std::uint32_t window;
        xcb_randr_monitor_info_t info;
    } request{};
    // The request header, the root window and the 24-byte MONITORINFO must total 32 bytes to match
    // the wire format.
    static_assert(sizeof(request) == 32);
    request.window = c.root();
    request.info.name = c.atom(name);
    request.info.nOutput = static_cast<std::uint16_t>(ids.size());
    request.info.x = static_cast<std::int16_t>(x);
    request.info.y = static_cast<std::int16_t>(y);
    request.info.width = static_cast<std::uint16_t>(width);
    request.info.height = static_cast<std::uint16_t>(height);
    // For width 1920 this gives 1920 * 254 / 960 = 508 mm.
    request.info.width_in_millimeters = static_cast<std::uint32_t>(width * 254 / 960);  // 96 dpi
    request.info.height_in_millimeters = static_cast<std::uint32_t>(height * 254 / 960);
    // xcb_send_request may use the two iovecs just before the ones it is given, so the request
    // starts at parts[2]. It fills in the opcode and length fields left at zero, using protocol
    // and the byte count.
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = ids.data();
    parts[3].iov_len = ids.size() * sizeof(xcb_randr_output_t);
    // Two iovecs, the RandR extension, the SetMonitor opcode, and isvoid 1 because the request has
    // no reply.
    xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    xcb_void_cookie_t cookie{static_cast<unsigned>(
        xcb_send_request(c.get(), XCB_REQUEST_CHECKED, parts + 2, &protocol))};
    c.check(cookie, "RRSetMonitor");
}

void XvfbServer::deleteMonitor(std::string_view name) const {
    Connection c(displayName_);
    // The monitor is found by the same atom name that addMonitor gave it.
    c.check(xcb_randr_delete_monitor_checked(c.get(), c.root(), c.atom(name)),
            "xcb_randr_delete_monitor");
}

void XvfbServer::setPrimaryOutput(std::string_view output) const {
    Connection c(displayName_);
    // An empty name passes XCB_NONE, which leaves no output primary.
    xcb_randr_output_t id = output.empty() ? XCB_NONE : c.output(output);
    c.check(xcb_randr_set_output_primary_checked(c.get(), c.root(), id),
            "xcb_randr_set_output_primary");
}

void XvfbServer::disableOutput(std::string_view output) const {
    Connection c(displayName_);
    auto* info = xcb_randr_get_output_info_reply(
        c.get(), xcb_randr_get_output_info(c.get(), c.output(output), XCB_CURRENT_TIME), nullptr);
    if (info == nullptr) throw std::runtime_error("xcb_randr_get_output_info failed");
    const xcb_randr_crtc_t crtc = info->crtc;
    std::free(info);
    // An output without a CRTC is already off, so there is nothing to do.
    if (crtc == XCB_NONE) return;
    // Mode XCB_NONE with zero outputs switches the CRTC off; a missing reply or a status other
    // than success counts as failure.
    auto* reply = xcb_randr_set_crtc_config_reply(
        c.get(),
        xcb_randr_set_crtc_config(c.get(), crtc, XCB_CURRENT_TIME, XCB_CURRENT_TIME, 0, 0, XCB_NONE,
                                  XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr);
    const bool ok = reply != nullptr && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    std::free(reply);
    if (!ok) throw std::runtime_error("xcb_randr_set_crtc_config(off) failed");
}

void XvfbServer::setOutputEdid(std::string_view output,
                               const std::vector<std::uint8_t>& edid) const {
    Connection c(displayName_);
    // With format 8 the element count equals the byte count, and replace mode overwrites any
    // previous EDID.
    c.check(xcb_randr_change_output_property_checked(
                c.get(), c.output(output), c.atom("EDID"), XCB_ATOM_INTEGER, 8,
                XCB_PROP_MODE_REPLACE, static_cast<std::uint32_t>(edid.size()), edid.data()),
            "xcb_randr_change_output_property(EDID)");
}

std::vector<std::uint8_t> XvfbServer::edidWithProductName(std::string_view name) {
    // Bytes not set below stay zero.
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(edid.data(), header, sizeof header);
    edid[8] = 0x22;  // maker "HRL" in 5-bit letters
    edid[9] = 0x4C;
    edid[18] = 1;  // EDID 1.4
    edid[19] = 4;
    // Descriptor 1: a dummy one; descriptor 2: the product name, ended by a line feed and padded.
    edid[54 + 3] = 0x10;
    // The second descriptor starts at byte 72; its tag byte is at offset 3, and its 13 text bytes
    // start at offset 5, covering bytes 77 to 89.
    std::uint8_t* d = edid.data() + 72;
    d[3] = 0xFC;
    std::size_t i = 0;
    // Names longer than 13 bytes are cut and get no line feed. "ABC" fills bytes 77 to 79, puts
    // 0x0A at 80 and spaces at 81 to 89.
    for (; i < name.size() && i < 13; ++i) d[5 + i] = static_cast<std::uint8_t>(name[i]);
    if (i < 13) d[5 + i++] = 0x0A;
    for (; i < 13; ++i) d[5 + i] = 0x20;
    edid[90 + 3] = 0x10;
    edid[108 + 3] = 0x10;
    unsigned sum = 0;
    // Byte 127 is chosen so that all 128 bytes sum to 0 mod 256. If bytes 0 to 126 sum to 300,
    // then 300 % 256 = 44 and byte 127 is 212, giving 512. The outer % 256 turns 256 into 0 when
    // the sum is already a multiple of 256.
    for (std::size_t k = 0; k < 127; ++k) sum += edid[k];
    edid[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    return edid;
}

}  // namespace harrowlin::testing
