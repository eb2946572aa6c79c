// harrowlin-agent-app: the tray application. The first launch runs the application; a later one
// hands its URL arguments (harrowlin://start, harrowlin://stop, harrowlin://quit, sign-in
// callbacks) to it and exits.

#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "harrowlin/app/agent_app_coordinator.h"
#include "harrowlin/app/panel_style.h"
#include "harrowlin/app/single_instance.h"
#include "harrowlin/app/tray_panel.h"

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

    SingleInstance instance;
    if (!instance.listen()) {
        std::fputs("harrowlin-agent-app: cannot listen for URLs from later launches\n", stderr);
    }
    AgentAppCoordinator& coordinator = AgentAppCoordinator::shared();
    QObject::connect(&instance, &SingleInstance::urlsReceived, &coordinator,
                     [&coordinator](const std::vector<std::string>& received) {
                         for (const auto& url : received) coordinator.open(url);
                     });

    TrayPanel panel(coordinator);
    panel.show();
    for (const auto& url : urls) coordinator.open(url);

    const int status = QApplication::exec();
    // The coordinator, and the agent with it, lives until the process ends: ending it closes the
    // agent's listeners and connections. Nothing is torn down piece by piece, so a request still
    // in flight cannot hold up the exit.
    std::fflush(nullptr);
    ::_exit(status);
}
