/*
 * Builds the agent's pop-up panel and, when the desktop offers a system tray, a tray icon that
 * toggles it. The constructor picks popup or ordinary-window flags by tray availability, wires the
 * panel's buttons to the coordinator, and connects the tray icon's clicks to togglePanel. Without
 * a tray, show() opens the window directly; with one, show() only shows the icon, and the panel
 * opens beside it on a left or right click. A timer started whenever the window hides keeps a
 * click that arrives just after the popup closed from reopening it straight away.
 */
#include "harrowlin/app/tray_panel.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace harrowlin::app {
namespace {

// The pop-up's window: reports when it closes.
class PopupWindow : public QWidget {
  public:
    // Has no parent, so the caller owns it; onHide may be empty and is then skipped.
    PopupWindow(Qt::WindowFlags flags, std::function<void()> onHide)
        : QWidget(nullptr, flags), onHide_(std::move(onHide)) {}

  protected:
    // The base handler runs first, so the window counts as hidden when the callback fires.
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        if (onHide_) onHide_();
    }

  private:
    // Set once by the constructor and called on every hide, including a Qt::Popup closing itself
    // on an outside click.
    std::function<void()> onHide_;
};

}  // namespace

TrayPanel::TrayPanel(AgentAppCoordinator& coordinator, QObject* parent) : QObject(parent) {
    // Checked once: the flags, the quit behaviour and whether tray_ exists all follow from this
    // value and never change afterwards.
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    window_ =
        std::make_unique<PopupWindow>(tray ? Qt::Popup : Qt::Window, [this] { closed_.start(); });
    window_->setWindowTitle(QStringLiteral("Harrowlin 에이전트"));
    window_->setWindowIcon(QIcon(QStringLiteral(":/harrowlin-agent-app.svg")));
    // The layout is parented to the window, and SetFixedSize makes the window take its content's
    // size, which placeNextToIcon reads.
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    MenuBarContentView::Actions actions;
    // The lambdas capture the coordinator by reference, so it must outlive this panel and its
    // view.
    actions.signInWithGitHub = [&coordinator] { coordinator.signInWithGitHub(); };
    actions.signInWithGoogle = [&coordinator] { coordinator.signInWithGoogle(); };
    actions.cancelSignIn = [&coordinator] { coordinator.cancelSignIn(); };
    // The event loop ends; the program writes the stopped record on its way out.
    actions.quit = [] { QCoreApplication::quit(); };
    // The view is parented to window_, so it is destroyed along with the window.
    content_ = new MenuBarContentView(coordinator.controller(), coordinator.settings(),
                                      coordinator.account(), std::move(actions), window_.get());
    layout->addWidget(content_);

    if (tray) {
        // With a tray, hiding the popup must not end the program; without one, Qt's default quits
        // when the window closes.
        QApplication::setQuitOnLastWindowClosed(false);
        // Parented to this, so it is deleted with the TrayPanel, and tray_ being non-null is how
        // every other method knows a tray exists.
        tray_ = new QSystemTrayIcon(QIcon(QStringLiteral(":/harrowlin-agent-app.svg")), this);
        tray_->setToolTip(QStringLiteral("Harrowlin 에이전트"));
        connect(tray_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Left click (Trigger) and context click both toggle; double and middle clicks
                    // are ignored.
                    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
                        togglePanel();
                });
    }
}

// Destroys window_, and with it the layout and content view parented to it.
TrayPanel::~TrayPanel() = default;

// Without a tray this is the only way the panel ever appears, since nothing else calls showPanel.
void TrayPanel::show() {
    if (tray_) {
        tray_->show();
    } else {
        window_->show();
    }
}

void TrayPanel::togglePanel() {
    // Only in tray mode does a click close an open panel; an ordinary window stays open.
    if (tray_ && window_->isVisible()) {
        window_->hide();
        return;
    }
    // A click that closed the popup also arrives as an activation; if the hide was under 250 ms
    // ago it is ignored so the panel does not reopen at once.
    if (tray_ && closed_.isValid() && closed_.elapsed() < 250) return;
    showPanel();
}

void TrayPanel::showPanel() {
    // The window is repositioned only when it is about to appear, so an open panel is never moved.
    if (tray_ && !window_->isVisible()) placeNextToIcon();
    window_->show();
    // Raising and activating bring the panel in front and give it keyboard focus.
    window_->raise();
    window_->activateWindow();
}

void TrayPanel::placeNextToIcon() {
    // Brings the size up to date with the content before it is used in the position arithmetic.
    window_->adjustSize();
    const QSize size = window_->size();
    const QRect icon = tray_->geometry();
    // An invalid icon rectangle, which some trays report, falls back to the primary screen, and
    // with no screen at all to a fixed default area.
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    QPoint position;
    if (icon.isValid()) {
        // Below an icon in the top half of the screen, above one in the bottom half.
        const bool top = icon.center().y() < area.center().y();
        // Centred under or over the icon with a 4 px gap: an icon centred at x 1900 with a 300 px
        // panel gives x 1750 before clamping.
        position = QPoint(icon.center().x() - size.width() / 2,
                          top ? icon.bottom() + 4 : icon.top() - size.height() - 4);
    } else {
        // With no icon position, the panel goes 8 px in from the top right corner of the area.
        position = QPoint(area.right() - size.width() - 8, area.top() + 8);
    }
    // Keeps the panel inside the area; the std::max stops the upper bound dropping below left when
    // the panel is wider than the area. With right 1919 and width 300, x 1750 clamps to 1619.
    position.setX(
        std::clamp(position.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    // The same clamp vertically, so a panel opening above an icon at the very top cannot leave the
    // screen.
    position.setY(
        std::clamp(position.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    window_->move(position);
}

}  // namespace harrowlin::app
