#include "harrowlin/app/menu_bar_content_view.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "harrowlin/app/agent_status_text.h"
#include "harrowlin/app/main_thread.h"
#include "harrowlin/app/panel_style.h"
#include "harrowlin/app/qr_matrix_view.h"

namespace harrowlin::app {
namespace {

using PanelStyle::Font;

constexpr int kPadding = 16;
constexpr int kContentWidth = MenuBarContentView::kWidth - 2 * kPadding;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

QLabel* label(const QString& content, Font font, const char* name, QWidget* parent,
              const QColor& colour = {}) {
    auto* result = new QLabel(content, parent);
    result->setObjectName(QLatin1String(name));
    result->setFont(PanelStyle::font(font));
    result->setWordWrap(true);
    result->setTextFormat(Qt::PlainText);
    if (colour.isValid()) {
        QPalette palette = result->palette();
        palette.setColor(QPalette::WindowText, colour);
        result->setPalette(palette);
    }
    return result;
}

QLabel* secondaryLabel(const QString& content, Font font, const char* name, QWidget* parent) {
    return label(content, font, name, parent, PanelStyle::secondary(parent->palette()));
}

// A button drawn as a link: no frame, tinted text.
QPushButton* linkButton(const QString& title, const char* name, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QLatin1String(name));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(PanelStyle::font(Font::caption2));
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                              .arg(PanelStyle::tint().name()));
    return button;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

template <class Layout>
Layout* stack(QWidget* widget, int spacing) {
    auto* layout = new Layout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

MenuBarContentView::MenuBarContentView(AgentController& controller, AppSettingsController& settings,
                                       AccountController& account, Actions actions, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      settings_(settings),
      account_(account),
      actions_(std::move(actions)),
      layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("panel"));
    setFixedWidth(kWidth);
    layout_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout_->setSpacing(14);
    connect(&controller_, &AgentController::statusChanged, this, [this] { scheduleRefresh(); });
    connect(&settings_, &AppSettingsController::changed, this, [this] { scheduleRefresh(); });
    connect(&account_, &AccountController::changed, this, [this] { scheduleRefresh(); });
    accountShown_ = accountKey();
    statusShown_ = controller_.status();
    screenShown_ = screenKey();
    inputShown_ = inputKey();
    layout_->addWidget(header());
    layout_->addWidget(divider(this));
    accountSection_ = accountSection();
    layout_->addWidget(accountSection_);
    layout_->addWidget(divider(this));
    statusSection_ = statusSection();
    layout_->addWidget(statusSection_);
    layout_->addWidget(divider(this));
    layout_->addWidget(settingsSection());
    layout_->addWidget(divider(this));
    layout_->addWidget(bottomRow());
    refresh();
}

void MenuBarContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    settings_.refresh();
    // A keyring that was locked may be open now: the stored sign-in shows once it is.
    if (account_.storeLocked()) account_.restore();
}

void MenuBarContentView::scheduleRefresh() {
    assertMainThread();
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void MenuBarContentView::replace(QWidget*& current, QWidget* next) {
    QWidget* parent = current->parentWidget();
    delete parent->layout()->replaceWidget(current, next);
    current->hide();
    current->deleteLater();
    current = next;
    // Shown now, so that the height counts it (a new child of a shown panel is hidden).
    next->show();
}

void MenuBarContentView::refresh() {
    assertMainThread();
    refreshScheduled_ = false;
    headline_->setText(text(AgentStatusText::headline(controller_.status())));

    if (const AccountKey key = accountKey(); key != accountShown_) {
        accountShown_ = key;
        replace(accountSection_, accountSection());
    }
    if (signInButtons_ != nullptr) signInButtons_->setEnabled(!account_.isWorking());

    if (controller_.status() != statusShown_) {
        statusShown_ = controller_.status();
        replace(statusSection_, statusSection());
    }

    loginToggle_->setChecked(settings_.loginAtStartup());
    if (const auto& error = settings_.loginError()) {
        const QFont font = PanelStyle::font(Font::caption2);
        loginError_->setText(PanelStyle::limitLines(text(*error), font, kContentWidth, 2));
        loginError_->show();
    } else {
        loginError_->hide();
    }
    if (const PermissionKey key = screenKey(); key != screenShown_) {
        screenShown_ = key;
        replace(screenRow_, screenRow());
    }
    if (const PermissionKey key = inputKey(); key != inputShown_) {
        inputShown_ = key;
        replace(inputRow_, inputRow());
    }

    const bool serving = controller_.isServing();
    toggleButton_->setText(serving ? QStringLiteral("중지") : QStringLiteral("시작"));
    toggleButton_->setEnabled(controller_.status().kind != AgentController::Status::Kind::starting);
    fitHeight();
}

void MenuBarContentView::fitHeight() {
    layout_->invalidate();
    layout_->activate();
    const int height = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(kWidth)
                                                    : layout_->totalSizeHint().height();
    setFixedHeight(height);
}

MenuBarContentView::AccountKey MenuBarContentView::accountKey() const {
    return {account_.email(), account_.registeredDeviceName(), account_.errorMessage(),
            account_.storeLocked(), account_.waitingSignIns() > 0};
}

MenuBarContentView::PermissionKey MenuBarContentView::screenKey() const {
    return {settings_.screenRecording(), settings_.desktopSupported()};
}

MenuBarContentView::PermissionKey MenuBarContentView::inputKey() const {
    return {settings_.accessibility(), settings_.desktopSupported()};
}

QWidget* MenuBarContentView::header() {
    auto* section = new QWidget(this);
    auto* row = stack<QHBoxLayout>(section, 8);
    row->addWidget(new PanelStyle::SymbolView(QStringLiteral("macbook.and.iphone"),
                                              PanelStyle::tint(), 26, section),
                   0, Qt::AlignVCenter);
    auto* titles = new QWidget(section);
    auto* column = stack<QVBoxLayout>(titles, 1);
    column->addWidget(label(QStringLiteral("Harrowlin 에이전트"), Font::headline, "title", titles));
    headline_ = secondaryLabel(text(AgentStatusText::headline(controller_.status())), Font::caption,
                               "headline", titles);
    column->addWidget(headline_);
    row->addWidget(titles, 1);
    return section;
}

QWidget* MenuBarContentView::accountSection() {
    auto* section = new QWidget(this);
    auto* column = stack<QVBoxLayout>(section, 6);
    signInButtons_ = nullptr;
    if (account_.email()) {
        auto* row = new QWidget(section);
        auto* line = stack<QHBoxLayout>(row, 6);
        line->addWidget(
            new PanelStyle::SymbolView(QStringLiteral("person.crop.circle.badge.checkmark"),
                                       PanelStyle::green(), 18, row),
            0, Qt::AlignTop);
        auto* texts = new QWidget(row);
        auto* textColumn = stack<QVBoxLayout>(texts, 1);
        // One line: a long identity is cut short rather than widening the panel.
        const QString shownIdentity = QFontMetrics(PanelStyle::font(Font::caption))
                                          .elidedText(text(account_.email().value_or("로그인됨")),
                                                      Qt::ElideRight, kContentWidth - 90);
        auto* identity = label(shownIdentity, Font::caption, "accountEmail", texts);
        identity->setWordWrap(false);
        textColumn->addWidget(identity);
        const QString detail =
            account_.registeredDeviceName()
                ? QStringLiteral("이 컴퓨터 등록됨: ") + text(*account_.registeredDeviceName())
                : QStringLiteral("같은 계정 iPhone 목록에 이 컴퓨터가 표시됩니다");
        textColumn->addWidget(secondaryLabel(detail, Font::caption2, "accountDetail", texts));
        line->addWidget(texts, 1);
        auto* signOut = linkButton(QStringLiteral("로그아웃"), "signOutButton", row);
        connect(signOut, &QPushButton::clicked, this, [this] { account_.signOut(); });
        line->addWidget(signOut, 0, Qt::AlignTop);
        column->addWidget(row);
    } else {
        column->addWidget(secondaryLabel(
            QStringLiteral(
                "iPhone 앱과 같은 계정으로 로그인하면 이 컴퓨터가 기기 목록에 자동으로 뜹니다. "
                "(다른 계정은 QR 페어링)"),
            Font::caption2, "signInHint", section));
        auto* buttons = new QWidget(section);
        signInButtons_ = buttons;
        buttons->setObjectName(QStringLiteral("signInButtons"));
        auto* buttonColumn = stack<QVBoxLayout>(buttons, 6);
        const std::pair<const char*, QString> entries[] = {
            {"gitHubButton", QStringLiteral("GitHub로 계속하기")},
            {"googleButton", QStringLiteral("Google로 계속하기")}};
        for (const auto& [name, title] : entries) {
            const bool gitHub = std::string_view(name) == "gitHubButton";
            auto* button = new QPushButton(title, buttons);
            button->setObjectName(QLatin1String(name));
            button->setFont(PanelStyle::font(Font::caption));
            button->setIcon(PanelStyle::symbolIcon(
                gitHub ? QStringLiteral("chevron.left.forwardslash.chevron.right")
                       : QStringLiteral("g.circle.fill"),
                palette().color(QPalette::ButtonText), 14));
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            connect(button, &QPushButton::clicked, this, [this, gitHub] {
                const auto& action = gitHub ? actions_.signInWithGitHub : actions_.signInWithGoogle;
                if (action) action();
            });
            buttonColumn->addWidget(button);
        }
        buttons->setEnabled(!account_.isWorking());
        column->addWidget(buttons);
    }
    if (account_.waitingSignIns() > 0) {
        // The browser has the sign-in now; the user may have closed its tab.
        auto* row = new QWidget(section);
        auto* line = stack<QHBoxLayout>(row, 6);
        line->addWidget(secondaryLabel(QStringLiteral("브라우저에서 로그인을 기다리는 중…"),
                                       Font::caption2, "signInWaiting", row),
                        1);
        auto* cancel = linkButton(QStringLiteral("취소"), "cancelSignInButton", row);
        connect(cancel, &QPushButton::clicked, this, [this] {
            if (actions_.cancelSignIn) actions_.cancelSignIn();
        });
        line->addWidget(cancel, 0, Qt::AlignTop);
        column->addWidget(row);
    }
    if (account_.storeLocked()) {
        // Why nothing is signed in or registered although a sign-in is stored.
        column->addWidget(secondaryLabel(
            QStringLiteral("키링이 잠겨 있어 저장된 로그인을 읽지 못했습니다. 키링의 잠금을 "
                           "해제하면 로그인을 불러와 이 컴퓨터를 등록합니다."),
            Font::caption2, "keyringLocked", section));
    }
    if (const auto& error = account_.errorMessage()) {
        const QFont font = PanelStyle::font(Font::caption2);
        column->addWidget(label(PanelStyle::limitLines(text(*error), font, kContentWidth, 2),
                                Font::caption2, "accountError", section, PanelStyle::red()));
    }
    return section;
}

QWidget* MenuBarContentView::statusSection() {
    auto* section = new QWidget(this);
    const auto& status = controller_.status();
    using Kind = AgentController::Status::Kind;
    if (status.kind == Kind::serving && status.info) {
        const AgentServingInfo& info = *status.info;
        auto* column = stack<QVBoxLayout>(section, 10);
        if (auto address = AgentStatusText::addressLine(status)) {
            auto* row = new QWidget(section);
            auto* line = stack<QHBoxLayout>(row, 6);
            line->addWidget(
                new PanelStyle::SymbolView(QStringLiteral("antenna.radiowaves.left.and.right"),
                                           palette().color(QPalette::WindowText), 16, row));
            line->addWidget(label(text(*address), Font::callout, "addressLine", row), 1);
            column->addWidget(row);
        }
        auto* codeRow = new QWidget(section);
        auto* codeLine = stack<QHBoxLayout>(codeRow, 8);
        auto* codeTitle = secondaryLabel(QStringLiteral("페어링 코드"), Font::caption,
                                         "pairingCodeTitle", codeRow);
        codeTitle->setWordWrap(false);
        codeLine->addWidget(codeTitle);
        auto* code = label(text(info.pairingCode), Font::monospacedCallout, "pairingCode", codeRow);
        code->setWordWrap(false);
        // The whole code on the one line: a smaller size where the callout size does not fit.
        QFont codeFont = code->font();
        const int room = kContentWidth - 8 - codeTitle->sizeHint().width();
        while (codeFont.pixelSize() > 9 &&
               QFontMetrics(codeFont).horizontalAdvance(code->text()) > room)
            codeFont.setPixelSize(codeFont.pixelSize() - 1);
        code->setFont(codeFont);
        code->setTextInteractionFlags(Qt::TextSelectableByMouse);
        codeLine->addWidget(code, 1);
        column->addWidget(codeRow);
        if (info.pairingLink) {
            auto* block = new QWidget(section);
            auto* blockColumn = stack<QVBoxLayout>(block, 8);
            auto* qr = new QRMatrixView(*info.pairingLink, 180, block);
            qr->setObjectName(QStringLiteral("qrView"));
            blockColumn->addWidget(qr, 0, Qt::AlignHCenter);
            auto* hint = secondaryLabel(QStringLiteral("Harrowlin 앱으로 스캔하세요"),
                                        Font::caption2, "scanHint", block);
            hint->setAlignment(Qt::AlignHCenter);
            blockColumn->addWidget(hint);
            auto* copy = linkButton(QStringLiteral("딥링크 복사"), "copyLinkButton", block);
            copy->setIcon(
                PanelStyle::symbolIcon(QStringLiteral("doc.on.doc"), PanelStyle::tint(), 12));
            const QString link = text(*info.pairingLink);
            connect(copy, &QPushButton::clicked, this, [link] {
                QClipboard* clipboard = QGuiApplication::clipboard();
                clipboard->clear();
                clipboard->setText(link);
            });
            blockColumn->addWidget(copy, 0, Qt::AlignHCenter);
            column->addWidget(block);
        } else {
            column->addWidget(
                secondaryLabel(QStringLiteral("tailnet 주소를 찾는 중… (Tailscale 실행 확인)"),
                               Font::caption, "tailnetHint", section));
        }
    } else if (status.kind == Kind::starting) {
        auto* row = stack<QHBoxLayout>(section, 8);
        auto* spinner = new PanelStyle::Spinner(section);
        spinner->setObjectName(QStringLiteral("progress"));
        row->addWidget(spinner);
        row->addWidget(
            label(QStringLiteral("에이전트 시작 중…"), Font::body, "startingText", section), 1);
    } else {
        auto* column = stack<QVBoxLayout>(section, 6);
        if (status.kind == Kind::failed) {
            auto* row = new QWidget(section);
            auto* line = stack<QHBoxLayout>(row, 6);
            line->addWidget(new PanelStyle::SymbolView(QStringLiteral("exclamationmark.triangle"),
                                                       PanelStyle::red(), 14, row),
                            0, Qt::AlignTop);
            const QFont font = PanelStyle::font(Font::caption);
            line->addWidget(
                label(PanelStyle::limitLines(text(status.failure), font, kContentWidth - 20, 3),
                      Font::caption, "failureMessage", row, PanelStyle::red()),
                1);
            column->addWidget(row);
        }
        column->addWidget(secondaryLabel(
            QStringLiteral(
                "‘시작’을 누르면 이 컴퓨터를 Harrowlin 앱에서 접속할 수 있게 서빙합니다."),
            Font::caption, "startHint", section));
    }
    return section;
}

QWidget* MenuBarContentView::permissionRow(const char* name, const QString& title,
                                           PermissionKey state, std::function<void()> action) {
    const bool granted = state.granted;
    auto* row = new QWidget(this);
    row->setObjectName(QLatin1String(name));
    auto* line = stack<QHBoxLayout>(row, 6);
    auto* symbol =
        new PanelStyle::SymbolView(text(PermissionText::symbol(granted)),
                                   granted ? PanelStyle::green() : PanelStyle::orange(), 14, row);
    symbol->setObjectName(QStringLiteral("symbol"));
    line->addWidget(symbol);
    line->addWidget(label(title, Font::caption, "title", row));
    line->addStretch(1);
    if (!state.supported) {
        // No request can help: the row says why instead of offering one.
        line->addWidget(
            secondaryLabel(text(PermissionText::unsupportedLabel()), Font::caption2, "state", row));
    } else if (granted) {
        line->addWidget(
            secondaryLabel(text(PermissionText::label(true)), Font::caption2, "state", row));
    } else {
        auto* button = linkButton(QStringLiteral("권한 요청"), "requestButton", row);
        connect(button, &QPushButton::clicked, this, std::move(action));
        line->addWidget(button);
    }
    return row;
}

// The rows name what is checked on this system: capture and input on the X display.
QWidget* MenuBarContentView::screenRow() {
    return permissionRow("screenRecordingRow", QStringLiteral("화면 캡처(X 디스플레이)"),
                         screenShown_, [this] { settings_.requestScreenRecording(); });
}

QWidget* MenuBarContentView::inputRow() {
    return permissionRow("accessibilityRow", QStringLiteral("입력 제어(X 디스플레이)"), inputShown_,
                         [this] { settings_.requestAccessibility(); });
}

QWidget* MenuBarContentView::settingsSection() {
    auto* section = new QWidget(this);
    auto* column = stack<QVBoxLayout>(section, 8);
    auto* toggleRow = new QWidget(section);
    auto* toggleLine = stack<QHBoxLayout>(toggleRow, 6);
    toggleLine->addWidget(
        label(QStringLiteral("로그인 시 자동 시작"), Font::caption, "loginTitle", toggleRow), 1);
    auto* toggle = new PanelStyle::Switch(toggleRow);
    loginToggle_ = toggle;
    toggle->setObjectName(QStringLiteral("loginToggle"));
    toggle->setChecked(settings_.loginAtStartup());
    connect(toggle, &QAbstractButton::clicked, this, [this](bool checked) {
        settings_.setLoginAtStartup(checked);
        // The switch shows the real state afterwards, also when nothing changed.
        scheduleRefresh();
    });
    toggleLine->addWidget(toggle);
    column->addWidget(toggleRow);
    // Shown while there is an error; its text is set by refresh().
    loginError_ = label({}, Font::caption2, "loginError", section, PanelStyle::red());
    loginError_->hide();
    column->addWidget(loginError_);
    screenRow_ = screenRow();
    column->addWidget(screenRow_);
    inputRow_ = inputRow();
    column->addWidget(inputRow_);
    return section;
}

QWidget* MenuBarContentView::bottomRow() {
    auto* section = new QWidget(this);
    auto* row = stack<QHBoxLayout>(section, 6);
    const bool serving = controller_.isServing();
    auto* toggle =
        new QPushButton(serving ? QStringLiteral("중지") : QStringLiteral("시작"), section);
    toggleButton_ = toggle;
    toggle->setObjectName(QStringLiteral("toggleButton"));
    toggle->setEnabled(controller_.status().kind != AgentController::Status::Kind::starting);
    toggle->setDefault(true);
    connect(toggle, &QPushButton::clicked, this, [this] { controller_.toggle(); });
    row->addWidget(toggle);
    row->addStretch(1);
    auto* quit = new QPushButton(QStringLiteral("종료"), section);
    quit->setObjectName(QStringLiteral("quitButton"));
    connect(quit, &QPushButton::clicked, this, [this] {
        if (actions_.quit) actions_.quit();
    });
    row->addWidget(quit);
    return section;
}

}  // namespace harrowlin::app
