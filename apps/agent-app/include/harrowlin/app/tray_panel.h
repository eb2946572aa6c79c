#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QWidget>
#include <functional>

#include "harrowlin/app/agent_app_coordinator.h"
#include "harrowlin/app/menu_bar_content_view.h"

class QSystemTrayIcon;

namespace harrowlin::app {

// The panel in its window, and the tray icon that opens it. Where the desktop has a tray, the
// panel is a pop-up that drops down next to the icon and closes when the user clicks elsewhere;
// where it has none, the panel is a normal window, shown at launch, and closing it ends the
// application.
class TrayPanel : public QObject {
    Q_OBJECT

  public:
    explicit TrayPanel(AgentAppCoordinator& coordinator, QObject* parent = nullptr);
    ~TrayPanel() override;

    QWidget& window() { return *window_; }
    MenuBarContentView& content() { return *content_; }

    // Shows the icon, or the window where there is no tray.
    void show();
    // Opens the panel next to the icon, or closes it when open.
    void togglePanel();
    // Opens the panel (next to the icon where there is a tray) and brings it to the front.
    void showPanel();

  private:
    void placeNextToIcon();

    std::unique_ptr<QWidget> window_;
    MenuBarContentView* content_;
    QSystemTrayIcon* tray_ = nullptr;
    // When the pop-up last closed: a click on the icon that closed it must not reopen it.
    QElapsedTimer closed_;
};

}  // namespace harrowlin::app
