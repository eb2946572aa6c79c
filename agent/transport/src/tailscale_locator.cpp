#include "harrowlin/transport/tailscale_locator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/protocol/coding_error.h"
#include "harrowlin/protocol/json_coding.h"
#include "utf8.h"

extern char** environ;

namespace harrowlin::agent::TailscaleLocator {

namespace {

using Clock = std::chrono::steady_clock;

// The tool prints one short line; anything past this is read and dropped so that a runaway tool
// cannot grow the agent's memory.
constexpr std::size_t kMaxOutput = 64 * 1024;

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

int millisLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Runs `path ip -4` and returns its standard output when it exits with status 0 within the
// deadline; nothing otherwise. The child runs in a process group of its own so that a timed-out
// tool is killed together with whatever it started.
std::optional<protocol::Bytes> runTool(const std::string& path, Clock::time_point deadline) {
    UniqueFd outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attr, &noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);

    std::string arg0 = path, arg1 = "ip", arg2 = "-4";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    outWrite.reset();
    errWrite.reset();
    if (spawned != 0) return std::nullopt;

    // Both pipes are drained together, so a tool that writes much to standard error cannot stall
    // on a full pipe while we wait for its standard output.
    protocol::Bytes output;
    std::array<std::uint8_t, 4096> chunk;
    bool outOpen = true, errOpen = true;
    bool timedOut = false;
    while (outOpen || errOpen) {
        const int wait = millisLeft(deadline);
        if (wait == 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                         {errOpen ? errRead.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            timedOut = true;  // cannot watch the pipes: give up on this path
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            if (i == 0 && output.size() < kMaxOutput) {
                const std::size_t keep = std::min(static_cast<std::size_t>(n), kMaxOutput - output.size());
                output.insert(output.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(keep));
            }
        }
    }

    int status = 0;
    for (auto pause = std::chrono::milliseconds(1); !timedOut;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (millisLeft(deadline) == 0) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

bool isNewline(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

// Tab and the Unicode space separators.
bool isBlank(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The address on the first non-empty line of the tool's output, if that line holds one.
std::optional<std::string> addressFromOutput(const protocol::Bytes& output) {
    const auto text = utf8::decode(output);
    if (!text) return std::nullopt;
    auto begin = text->begin();
    while (begin != text->end() && isNewline(*begin)) ++begin;
    if (begin == text->end()) return std::nullopt;
    auto end = begin;
    while (end != text->end() && !isNewline(*end)) ++end;
    while (begin != end && isBlank(*begin)) ++begin;
    while (end != begin && isBlank(*(end - 1))) --end;
    std::string line;
    for (auto it = begin; it != end; ++it) {
        if (*it > 0x7F) return std::nullopt;  // no address has characters beyond ASCII
        line.push_back(static_cast<char>(*it));
    }
    if (!isValidIPv4(line)) return std::nullopt;
    return line;
}

}  // namespace

std::vector<std::string> defaultToolPaths() {
    return {"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/snap/bin/tailscale"};
}

std::optional<std::string> currentIPv4(const std::vector<std::string>& toolPaths,
                                       std::chrono::milliseconds timeout) {
    for (const auto& path : toolPaths) {
        if (::access(path.c_str(), X_OK) != 0) continue;
        const auto output = runTool(path, Clock::now() + timeout);
        if (!output) continue;
        if (auto address = addressFromOutput(*output)) return address;
    }
    return std::nullopt;
}

std::optional<std::string> currentIPv4() { return currentIPv4(defaultToolPaths()); }

bool isValidIPv4(std::string_view text) {
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (++pieces > 4) return false;
        if (piece.empty() || piece.size() > 3) return false;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 4;
}

std::optional<std::string> parseSelfIPv4(std::span<const std::uint8_t> statusJSON) {
    try {
        const std::string_view text(reinterpret_cast<const char*>(statusJSON.data()), statusJSON.size());
        const boost::json::value root = protocol::json::parse(text, "tailscale status");
        const auto* self = root.is_object() ? root.get_object().if_contains("Self") : nullptr;
        if (!self || !self->is_object()) return std::nullopt;
        const auto* ips = self->get_object().if_contains("TailscaleIPs");
        if (!ips) return std::nullopt;
        const auto addresses = protocol::json::decodeValue<std::vector<std::string>>(
            *ips, protocol::json::Location("tailscale status"));
        for (const auto& address : addresses) {
            if (address.find(':') == std::string::npos) return address;
        }
    } catch (const protocol::DecodingError&) {
        // Not the shape the tool prints: no address.
    }
    return std::nullopt;
}

}  // namespace harrowlin::agent::TailscaleLocator
