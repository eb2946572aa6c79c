#pragma once

#include <QWidget>
#include <functional>

#include "harrowlin/app/account_controller.h"
#include "harrowlin/app/agent_controller.h"
#include "harrowlin/app/settings_controller.h"

class QVBoxLayout;

namespace harrowlin::app {

// The panel: a header with the agent's status, the account section, the status section (start
// hint, progress, or pairing code, QR code and link), the settings section and the start/stop and
// quit buttons. It keeps no state of its own: it is rebuilt from the three controllers whenever one
// of them changes, and calls their operations. Main thread only.
class MenuBarContentView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 300;

    struct Actions {
        std::function<void()> signInWithGitHub;
        std::function<void()> signInWithGoogle;
        // The quit button; ends the application at once.
        std::function<void()> quit;
    };

    MenuBarContentView(AgentController& controller, AppSettingsController& settings,
                       AccountController& account, Actions actions, QWidget* parent = nullptr);

    // Builds the content from the controllers now (it otherwise happens once the event loop runs
    // after a change).
    void rebuild();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void scheduleRebuild();
    QWidget* header();
    QWidget* accountSection();
    QWidget* statusSection();
    QWidget* settingsSection();
    QWidget* bottomRow();
    QWidget* permissionRow(const char* name, const QString& title, bool granted,
                           std::function<void()> action);

    AgentController& controller_;
    AppSettingsController& settings_;
    AccountController& account_;
    Actions actions_;
    QVBoxLayout* layout_;
    bool rebuildScheduled_ = false;
};

}  // namespace harrowlin::app
