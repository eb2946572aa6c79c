// harrowlin-agent-app: the tray application. The first launch runs the application; a later one
// hands its URL arguments (harrowlin://start, harrowlin://stop, harrowlin://quit, sign-in
// callbacks) to it and exits.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "harrowlin/app/agent_app_coordinator.h"
#include "harrowlin/app/agent_status_store.h"
#include "harrowlin/app/panel_style.h"
#include "harrowlin/app/single_instance.h"
#include "harrowlin/app/tray_panel.h"

namespace {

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

    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.find(':') != std::string::npos) urls.push_back(argument);
    }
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
