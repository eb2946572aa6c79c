/*
 * Starts a private D-Bus session bus and a secrets-only gnome-keyring-daemon for tests, each as a
 * child process whose HOME and XDG directories sit inside a temporary directory. The constructor
 * spawns dbus-daemon first and reads the bus address it prints on descriptor 3. It then starts the
 * keyring daemon with that address and writes the login password to its standard input. Finally it
 * polls the bus with dbus-send until the org.freedesktop.secrets name has an owner. suspendService
 * and resumeService freeze and thaw the keyring daemon; stop, used by the destructor and by the
 * failure paths, ends the keyring before the bus.
 */
#include "harrowlin/testing/secret_service_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/wait_until.h"

extern char** environ;

namespace harrowlin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Searches only these three directories, in this order, and returns the first executable match;
// PATH is not consulted.
std::string findProgram(const std::string& name) {
    for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const std::string path = std::string(directory) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    throw std::runtime_error(name + " not found (scripts/setup installs it)");
}

// Starts a program with its standard input from inputFd (or /dev/null), its output to /dev/null
// except for outputFd, which becomes descriptor 3, and the environment given.
pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            int inputFd, int outputFd) {
    // argv and envp are built before fork so the child does no allocation before exec; the copies
    // keep the strings alive while the char pointers refer to them.
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Captured before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG
    // took effect, and exit 127 rather than run on unwatched.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(inputFd >= 0 ? inputFd : null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (outputFd >= 0) {
            // The pipes are made with O_CLOEXEC and dup2 onto the same descriptor leaves that flag
            // set, so descriptor 3 has its close-on-exec flag cleared directly instead.
            if (outputFd == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(outputFd, 3);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent does not wait here; reaping is left to stop.
    return pid;
}

// The first line that comes on fd before the deadline.
std::string readLine(int fd, Clock::time_point deadline) {
    std::string line;
    while (true) {
        // The remaining time is recomputed for every character, so the whole line shares one
        // deadline rather than one per read.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, POLLIN, 0};
        // A timeout, a poll failure (including an interrupting signal) or end of file all give an
        // empty string, which callers treat as failure.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return {};
        char ch;
        // One byte at a time, so nothing after the newline is taken from the pipe.
        const ssize_t count = ::read(fd, &ch, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return {};
        if (ch == '\n') return line;
        line += ch;
    }
}

}  // namespace

SecretServiceSession::SecretServiceSession(const std::string& password) {
    const std::string dir = directory_.path();
    ::mkdir((dir + "/run").c_str(), 0700);
    ::mkdir((dir + "/data").c_str(), 0700);
    ::mkdir((dir + "/config").c_str(), 0700);
    // A session bus that listens in the directory and activates nothing.
    {
        std::ofstream config(dir + "/bus.conf");
        // The bus listens on a socket in run/, authenticates with EXTERNAL and allows any sending,
        // name owning and eavesdropping.
        config << "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" << dir
               << "/run</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  "
                  "</policy>\n</busconfig>\n";
    }
    std::vector<std::string> environment = {
        "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir + "/run", "XDG_DATA_HOME=" + dir + "/data",
        "XDG_CONFIG_HOME=" + dir + "/config", "PATH=/usr/bin:/bin"};
    // One 20-second deadline covers both the address read and the wait for the keyring daemon to
    // register.
    const auto deadline = Clock::now() + std::chrono::seconds(20);

    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    bus_ = spawn({findProgram("dbus-daemon"), "--config-file=" + dir + "/bus.conf", "--nofork",
                  "--print-address=3"},
                 environment, -1, addressPipe[1]);
    ::close(addressPipe[1]);
    // The parent's write end is closed first, so readLine sees end of file at once instead of
    // waiting out the deadline if dbus-daemon exits without printing.
    address_ = readLine(addressPipe[0], deadline);
    ::close(addressPipe[0]);
    if (address_.empty()) {
        stop(bus_);
        throw std::runtime_error("dbus-daemon did not start");
    }
    // Only the keyring daemon and the probes started after this point see the bus address.
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);

    // The keyring daemon reads the login password from its standard input.
    int passwordPipe[2];
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) {
        stop(bus_);
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    // After the spawn the parent closes the read end, writes the password and closes the write
    // end, so the daemon reads end of file after the password; a short or failed write is not
    // checked.
    keyring_ = spawn(
        {findProgram("gnome-keyring-daemon"), "--foreground", "--components=secrets", "--unlock"},
        environment, passwordPipe[0], -1);
    ::close(passwordPipe[0]);
    (void)!::write(passwordPipe[1], password.data(), password.size());
    ::close(passwordPipe[1]);

    // Ready once the service owns its name on the bus.
    const std::string dbusSend = findProgram("dbus-send");
    // The deadline is tested after each probe, so at least one probe runs, and a probe that hangs
    // can push the total past the deadline by up to its 5-second wait.
    while (true) {
        ChildProcess probe(dbusSend,
                           {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"});
        probe.waitForExit(std::chrono::seconds(5));
        if (probe.output().find("boolean true") != std::string::npos) break;
        if (Clock::now() > deadline) {
            stop(keyring_);
            stop(bus_);
            throw std::runtime_error("gnome-keyring-daemon did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The keyring daemon is stopped before the bus it is connected to.
SecretServiceSession::~SecretServiceSession() {
    stop(keyring_);
    stop(bus_);
}

// The process stays registered on the bus but handles nothing until resumeService sends SIGCONT.
void SecretServiceSession::suspendService() {
    ::kill(keyring_, SIGSTOP);
}

void SecretServiceSession::resumeService() {
    ::kill(keyring_, SIGCONT);
}

// pid is taken by reference and set to -1 at the end, so a second call on the same field does
// nothing.
void SecretServiceSession::stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // A suspended process takes its SIGTERM once it goes on.
    ::kill(pid, SIGCONT);
    // waitpid with WNOHANG returns nonzero once the child is reaped or on error; if waitUntil
    // gives up, SIGKILL and a blocking waitpid follow.
    if (!waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

}  // namespace harrowlin::testing
