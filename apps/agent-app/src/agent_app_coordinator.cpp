/*
 * Owns the agent controller, the settings and account controllers, and the optional sign-in, and
 * routes events between them. Each agent status change rewrites the status file once the event
 * loop runs, and a serving status also tries to register this computer. URLs arriving through
 * open() are offered to sign-in first and then read as control commands.
 */
#include "harrowlin/app/agent_app_coordinator.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "harrowlin/app/agent_status_store.h"
#include "harrowlin/app/control_command.h"
#include "harrowlin/app/main_thread.h"

namespace harrowlin::app {

AgentAppCoordinator& AgentAppCoordinator::shared() {
    // Built once, also under concurrent first use; the process ends without releasing it.
    static AgentAppCoordinator* const coordinator = new AgentAppCoordinator(liveParts());
    return *coordinator;
}

// Without a terminate function in the parts, quitting the Qt application is the default.
AgentAppCoordinator::AgentAppCoordinator(Parts parts, QObject* parent)
    : QObject(parent),
      controller_(std::make_unique<AgentController>(std::move(parts.server))),
      settings_(std::make_unique<AppSettingsController>(std::move(parts.loginItem),
                                                        std::move(parts.system))),
      terminate_(parts.terminate ? std::move(parts.terminate) : [] { QCoreApplication::quit(); }) {
    AgentController* controller = controller_.get();
    account_ = std::make_unique<AccountController>(
        std::move(parts.authenticator), std::move(parts.registrar), std::move(parts.tokenStore),
        [controller]() -> std::optional<std::string> {
            if (auto info = controller->serving()) return info->pairingCode;
            return std::nullopt;
        },
        std::move(parts.deviceNameProvider));
    // signIn_ can be null, as when addLiveAccountParts leaves it unset, and every use checks it.
    signIn_ = std::move(parts.signIn);

    connect(controller_.get(), &AgentController::statusChanged, this,
            [this](const AgentController::Status& status) { onStatus(status); });
    // As for every later status: the current one, handled once the event loop runs.
    onStatus(controller_->status());
    // The file says "stopped" from the moment the application is up.
    writeStatus();
}

AgentAppCoordinator::~AgentAppCoordinator() = default;

void AgentAppCoordinator::onStatus(const AgentController::Status& status) {
    assertMainThread();
    const bool serving = status.kind == AgentController::Status::Kind::serving;
    // Deferred to the event loop, so this runs after the emitting call returns. The serving flag
    // is captured now, but writeStatus reads the controller's status as it is when it runs.
    QTimer::singleShot(0, this, [this, serving] {
        writeStatus();
        if (serving) account_->registerThisMacIfSignedIn();
    });
}

void AgentAppCoordinator::writeStatus() {
    if (auto info = controller_->serving()) {
        AgentStatusStore::write(AgentStatus::serving(*info));
    } else {
        AgentStatusStore::write(AgentStatus::stopped());
    }
}

void AgentAppCoordinator::signInWithGitHub() {
    if (signIn_) signIn_->signInWithGitHub(*account_);
}

void AgentAppCoordinator::signInWithGoogle() {
    if (signIn_) signIn_->signInWithGoogle(*account_);
}

void AgentAppCoordinator::cancelSignIn() {
    assertMainThread();
    if (signIn_) signIn_->cancel();
}

void AgentAppCoordinator::handle(const std::string& url) {
    assertMainThread();
    switch (controlCommand(url)) {
        case ControlCommand::start:
            controller_->start();
            break;
        case ControlCommand::stop:
            controller_->stop();
            break;
        case ControlCommand::quit:
            // The agent is not stopped first: ending the process ends it.
            AgentStatusStore::write(AgentStatus::stopped());
            terminate_();
            break;
        // An unrecognised URL is ignored.
        case ControlCommand::unknown:
            break;
    }
}

void AgentAppCoordinator::open(const std::string& url) {
    assertMainThread();
    // A sign-in callback is consumed here even when no sign-in is waiting for it.
    if (signIn_ && signIn_->deliver(url)) return;
    handle(url);
}

}  // namespace harrowlin::app
