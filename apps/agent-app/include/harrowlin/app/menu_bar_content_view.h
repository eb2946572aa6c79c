#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "harrowlin/app/account_controller.h"
#include "harrowlin/app/agent_controller.h"
#include "harrowlin/app/settings_controller.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace harrowlin::app {

// The panel: a header with the agent's status, the account section, the status section (start
// hint, progress, or pairing code, QR code and link), the settings section and the start/stop and
// quit buttons. It shows the three controllers and calls their operations. When one of them
// changes, only what shows a changed value is updated: a label's text or a button's state in
// place, a section whose layout differs made anew; the rest keeps its widgets, and with them the
// focus and the pointer's hover. Main thread only.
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
    // What decides a section's layout: the section is made anew only when this changes.
    struct AccountKey {
        std::optional<std::string> email, registeredDeviceName, errorMessage;
        bool storeLocked = false;
        bool waiting = false;
        bool operator==(const AccountKey&) const = default;
    };
    struct PermissionKey {
        bool granted = false;
        bool supported = true;
        bool operator==(const PermissionKey&) const = default;
    };

    void scheduleRefresh();
    // Puts next in current's place in its layout; current goes once the event that may have come
    // from one of its buttons is over.
    static void replace(QWidget*& current, QWidget* next);
    QWidget* header();
    QWidget* accountSection();
    QWidget* statusSection();
    QWidget* settingsSection();
    QWidget* bottomRow();
    QWidget* permissionRow(const char* name, const QString& title, PermissionKey state,
                           std::function<void()> action);
    // The two permission rows as last shown.
    QWidget* screenRow();
    QWidget* inputRow();
    AccountKey accountKey() const;
    PermissionKey screenKey() const;
    PermissionKey inputKey() const;
    // Fixed width; the height follows the content, wrapped text included.
    void fitHeight();

    AgentController& controller_;
    AppSettingsController& settings_;
    AccountController& account_;
    Actions actions_;
    QVBoxLayout* layout_;
    bool refreshScheduled_ = false;

    // The widgets kept between refreshes, and what each section was made from.
    QLabel* headline_ = nullptr;
    QWidget* accountSection_ = nullptr;
    AccountKey accountShown_;
    QWidget* signInButtons_ = nullptr;  // while signed out
    QWidget* statusSection_ = nullptr;
    AgentController::Status statusShown_;
    QAbstractButton* loginToggle_ = nullptr;
    QLabel* loginError_ = nullptr;
    QWidget* screenRow_ = nullptr;
    PermissionKey screenShown_;
    QWidget* inputRow_ = nullptr;
    PermissionKey inputShown_;
    QPushButton* toggleButton_ = nullptr;
};

}  // namespace harrowlin::app
