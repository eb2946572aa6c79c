#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "harrowlin/app/account_controller.h"
#include "harrowlin/app/agent_controller.h"
#include "harrowlin/app/settings_controller.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace harrowlin::app {

class QRMatrixView;
namespace PanelStyle {
class SymbolView;
}

// The panel: a header with the agent's status, the account section, the status section (start
// hint, progress, or pairing code, QR code and link), the settings section and the start/stop and
// quit buttons. It shows the three controllers and calls their operations. Every widget is made
// once, with the panel; a change sets texts, states and which parts show, so the widgets stay the
// same ones and with them the focus and the pointer's hover. Main thread only.
class MenuBarContentView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 300;

    struct Actions {
        std::function<void()> signInWithGitHub;
        std::function<void()> signInWithGoogle;
        // Ends the sign-ins that wait for the browser.
        std::function<void()> cancelSignIn;
        // The quit button; ends the application.
        std::function<void()> quit;
    };

    MenuBarContentView(AgentController& controller, AppSettingsController& settings,
                       AccountController& account, Actions actions, QWidget* parent = nullptr);

    // Brings the content up to date with the controllers now (it otherwise happens once the
    // event loop runs after a change).
    void refresh();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // A permission row's parts that change with the permission.
    struct PermissionRow {
        PanelStyle::SymbolView* symbol = nullptr;
        QLabel* state = nullptr;
        QPushButton* request = nullptr;
    };

    void scheduleRefresh();
    void refreshAccount();
    void refreshStatus();
    void refreshSettings();
    QWidget* header();
    QWidget* accountSection();
    QWidget* statusSection();
    QWidget* servingForm(QWidget* parent);
    QWidget* stoppedForm(QWidget* parent);
    QWidget* settingsSection();
    QWidget* bottomRow();
    QWidget* permissionRow(QWidget* parent, const char* name, const QString& title,
                           std::function<void()> action, PermissionRow& parts);
    static void showPermission(const PermissionRow& row, bool granted, bool supported);
    // Fixed width; the height follows the content, wrapped text included.
    void fitHeight();

    AgentController& controller_;
    AppSettingsController& settings_;
    AccountController& account_;
    Actions actions_;
    QVBoxLayout* layout_;
    bool refreshScheduled_ = false;

    // The widgets whose text, state or visibility follows the controllers.
    QLabel* headline_ = nullptr;

    QWidget* signedIn_ = nullptr;
    QLabel* identity_ = nullptr;
    QLabel* accountDetail_ = nullptr;
    QLabel* signInHint_ = nullptr;
    QWidget* signInButtons_ = nullptr;
    QWidget* signInWaiting_ = nullptr;
    QLabel* keyringLocked_ = nullptr;
    QLabel* accountError_ = nullptr;

    QWidget* serving_ = nullptr;
    QWidget* addressRow_ = nullptr;
    QLabel* address_ = nullptr;
    QLabel* pairingCodeTitle_ = nullptr;
    QLabel* pairingCode_ = nullptr;
    QWidget* qrBlock_ = nullptr;
    QRMatrixView* qr_ = nullptr;
    QLabel* tailnetHint_ = nullptr;
    QWidget* starting_ = nullptr;
    QWidget* stopped_ = nullptr;
    QWidget* failureRow_ = nullptr;
    QLabel* failure_ = nullptr;

    QAbstractButton* loginToggle_ = nullptr;
    QLabel* loginError_ = nullptr;
    PermissionRow screenRow_;
    PermissionRow inputRow_;
    QPushButton* toggleButton_ = nullptr;
};

}  // namespace harrowlin::app
