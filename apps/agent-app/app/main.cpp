// harrowlin-agent-app: the tray application. The first launch runs the application; a later one
// hands its URL arguments (harrowlin://start, harrowlin://stop, harrowlin://quit, sign-in
// callbacks) to it and exits.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harrowlin/app/agent_app_coordinator.h"
#include "harrowlin/app/agent_status_store.h"
#include "harrowlin/app/panel_style.h"
#include "harrowlin/app/single_instance.h"
#include "harrowlin/app/tray_panel.h"

namespace {

constexpr const char* kUsage =
    "usage: harrowlin-agent-app [URL...]\n"
    "\n"
    "The tray application: starts and stops serving this computer from the desktop, shows the\n"
    "pairing code and QR code, and signs in. One runs per user session; a later launch hands its\n"
    "URLs to the running one and exits.\n"
    "\n"
    "  URL           harrowlin://start, harrowlin://stop or harrowlin://quit\n"
    "  --version     print the version and exit\n"
    "  -h, --help    show this text\n"
    "\n"
    "Environment:\n"
    "  HARROWLIN_CONTROL_PORT  the control port to serve on (default 47800; media is one above)\n"
    "  HARROWLIN_AUTH_BASE_URL, HARROWLIN_API_BASE_URL\n"
    "                          the account service (both its URL)\n"
    "  HARROWLIN_GITHUB_CLIENT_ID, HARROWLIN_GOOGLE_CLIENT_ID\n"
    "                          your own OAuth applications\n";

// Outside a desktop session there is no session bus, and the keyring library would start one
// (and a keyring daemon through it) that outlives the application. Without an address and
// without the session's bus socket, the address names no bus: the sign-in is then not kept, and
// nothing is left running.
void withoutAutolaunchedBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return;
    // The one that the libraries find by themselves.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && *runtime != '\0' &&
        ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
        return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

// The write end of the pipe that turns a termination signal into an event of the main loop.
int quitPipe = -1;

void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // Async-signal-safe; a full pipe already holds a request to quit.
    [[maybe_unused]] const ssize_t written = ::write(quitPipe, &byte, 1);
    errno = saved;
}

// SIGTERM (logout), SIGINT and SIGHUP end the event loop as the quit button does, so that the
// application ends the same way whatever ends it.
void quitOnTerminationSignals(QObject* owner) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    quitPipe = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner,
                     [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace harrowlin::app;
    // A peer that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Answered before anything needs a display or a bus.
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::fputs("harrowlin-agent-app " HARROWLIN_VERSION "\n", stdout);
            return 0;
        }
        if (argument.find(':') == std::string::npos) {
            std::fprintf(stderr, "harrowlin-agent-app: unknown option \"%s\" (try --help)\n",
                         argument.c_str());
            return 2;
        }
        urls.push_back(argument);
    }
    withoutAutolaunchedBus();
    // A later launch needs no display: it only hands over its URLs.
    if (!SingleInstance::claim()) {
        if (SingleInstance::sendToRunning(urls)) return 0;
        std::fputs("harrowlin-agent-app: the running instance did not answer\n", stderr);
        return 1;
    }

    QApplication application(argc, argv);
    Q_INIT_RESOURCE(resources);
    QApplication::setApplicationName(QStringLiteral("harrowlin-agent-app"));
    QApplication::setApplicationDisplayName(QStringLiteral("Harrowlin 에이전트"));
    QApplication::setDesktopFileName(QStringLiteral("harrowlin-agent-app"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/harrowlin-agent-app.svg")));
    QFont font = QApplication::font();
    font.setFamily(PanelStyle::preferredFamily());
    QApplication::setFont(font);

    quitOnTerminationSignals(&application);

    SingleInstance instance;
    if (!instance.listen()) {
        std::fputs("harrowlin-agent-app: cannot listen for URLs from later launches\n", stderr);
    }
    AgentAppCoordinator& coordinator = AgentAppCoordinator::shared();
    TrayPanel panel(coordinator);
    // A later launch without URLs is the user opening the application again: the panel shows,
    // as a click on the icon shows it.
    QObject::connect(&instance, &SingleInstance::urlsReceived, &coordinator,
                     [&coordinator, &panel](const std::vector<std::string>& received) {
                         if (received.empty()) panel.showPanel();
                         for (const auto& url : received) coordinator.open(url);
                     });
    panel.show();
    for (const auto& url : urls) coordinator.open(url);

    const int status = QApplication::exec();
    // However the loop ended (the quit button, the last window closed, a signal), other programs
    // must not read a server that is gone as running.
    AgentStatusStore::write(AgentStatus::stopped());
    // The coordinator, and the agent with it, lives until the process ends: ending it closes the
    // agent's listeners and connections. Nothing is torn down piece by piece, so a request still
    // in flight cannot hold up the exit.
    std::fflush(nullptr);
    ::_exit(status);
}
