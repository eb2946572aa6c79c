/*
 * Builds and updates the fixed-width panel that shows the agent's state, the account, startup and
 * permission settings, and the start, stop and quit buttons. The constructor builds every section
 * once and keeps pointers to the widgets that change. It then calls refresh. Signals from the
 * agent, settings and account controllers only schedule a refresh, so several changes in one
 * event-loop pass collapse into a single refresh on the main thread. Each refresh rewrites texts
 * and visibility from the controllers' current values, then fixes the panel's height to its
 * content. Clicks go back to the controllers or to the optional actions given at construction.
 */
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

// Inner margin on every side; kContentWidth is what remains for text, so a kWidth of 320, say,
// would leave 288.
constexpr int kPadding = 16;
constexpr int kContentWidth = MenuBarContentView::kWidth - 2 * kPadding;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// Makes a word-wrapping label owned by parent. Plain-text format keeps account names or error
// messages that look like markup from being rendered as rich text. The colour is applied only when
// one is given, since a default-constructed QColor is invalid.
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

// The secondary tone comes from the parent's palette, so parent must not be null here.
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
    // With no border and no padding, the button takes the size of its text, which is drawn in the
    // panel's tint colour.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                              .arg(PanelStyle::tint().name()));
    return button;
}

// A sunken horizontal rule placed between the panel's sections.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Creates a layout of the given type, installed on widget with no margins, so only the spacing
// between items and the panel's outer padding apply.
template <class Layout>
Layout* stack(QWidget* widget, int spacing) {
    auto* layout = new Layout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// layout_ is created on this widget in the initializer list, so the section builders can add to
// it. Each builder sets the member widget pointers that refresh reads, which is why refresh runs
// only after all of them.
MenuBarContentView::MenuBarContentView(AgentController& controller, AppSettingsController& settings,
                                       AccountController& account, Actions actions, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      settings_(settings),
      account_(account),
      actions_(std::move(actions)),
      layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("panel"));
    // The width is fixed and only the height changes; fitHeight sets it after each refresh.
    setFixedWidth(kWidth);
    layout_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout_->setSpacing(14);
    // None of the three sources refreshes directly; a burst of their signals leads to one refresh.
    connect(&controller_, &AgentController::statusChanged, this, [this] { scheduleRefresh(); });
    connect(&settings_, &AppSettingsController::changed, this, [this] { scheduleRefresh(); });
    connect(&account_, &AccountController::changed, this, [this] { scheduleRefresh(); });
    // Sections and dividers alternate in a fixed order from top to bottom.
    layout_->addWidget(header());
    layout_->addWidget(divider(this));
    layout_->addWidget(accountSection());
    layout_->addWidget(divider(this));
    layout_->addWidget(statusSection());
    layout_->addWidget(divider(this));
    layout_->addWidget(settingsSection());
    layout_->addWidget(divider(this));
    layout_->addWidget(bottomRow());
    refresh();
}

// Each time the panel is shown, the settings controller is asked to refresh before the user reads
// the rows.
void MenuBarContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    settings_.refresh();
    // A keyring that was locked may be open now: the stored sign-in shows once it is.
    if (account_.storeLocked()) account_.restore();
}

// Coalesces refreshes: while one is pending, further calls return at once. The zero-delay timer
// runs it on the next event-loop pass and is bound to this widget, so it is dropped if the widget
// is destroyed first.
void MenuBarContentView::scheduleRefresh() {
    assertMainThread();
    if (refreshScheduled_) return;
    refreshScheduled_ = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void MenuBarContentView::refresh() {
    assertMainThread();
    // The flag is cleared first, so a change signalled during this refresh schedules another one
    // instead of being lost.
    refreshScheduled_ = false;
    headline_->setText(text(AgentStatusText::headline(controller_.status())));
    refreshAccount();
    refreshStatus();
    refreshSettings();
    // The label follows isServing, so it reads stop while serving and start otherwise.
    toggleButton_->setText(controller_.isServing() ? QStringLiteral("중지")
                                                   : QStringLiteral("시작"));
    // Disabled only while starting, so the button cannot be pressed again until the start settles
    // into another state.
    toggleButton_->setEnabled(controller_.status().kind != AgentController::Status::Kind::starting);
    // Last, because the visibility changes above alter how tall the content is.
    fitHeight();
}

void MenuBarContentView::refreshAccount() {
    const auto& email = account_.email();
    // The identity and registration texts are rewritten only when signed in; the hidden row keeps
    // its old text.
    signedIn_->setVisible(email.has_value());
    if (email) {
        // One line: a long identity is cut short rather than widening the panel.
        identity_->setText(QFontMetrics(identity_->font())
                               .elidedText(text(*email), Qt::ElideRight, kContentWidth - 90));
        const auto& device = account_.registeredDeviceName();
        accountDetail_->setText(
            device ? QStringLiteral("이 컴퓨터 등록됨: ") + text(*device)
                   : QStringLiteral("같은 계정 iPhone 목록에 이 컴퓨터가 표시됩니다"));
    }
    signInHint_->setVisible(!email);
    signInButtons_->setVisible(!email);
    // While the account controller is working the buttons stay visible but disabled, so a second
    // sign-in cannot be started.
    signInButtons_->setEnabled(!account_.isWorking());
    // Shown while at least one browser sign-in is still pending.
    signInWaiting_->setVisible(account_.waitingSignIns() > 0);
    keyringLocked_->setVisible(account_.storeLocked());
    const auto& error = account_.errorMessage();
    if (error) {
        // The error is cut to two lines at the content width; the label hides again once no error
        // is reported.
        accountError_->setText(
            PanelStyle::limitLines(text(*error), accountError_->font(), kContentWidth, 2));
    }
    accountError_->setVisible(error.has_value());
}

void MenuBarContentView::refreshStatus() {
    using Kind = AgentController::Status::Kind;
    const auto& status = controller_.status();
    // Serving counts only when info is present. A serving status without info, a failed status and
    // a stopped status all show the stopped form.
    const bool serving = status.kind == Kind::serving && status.info;
    serving_->setVisible(serving);
    starting_->setVisible(status.kind == Kind::starting);
    // Exactly one of the three forms is visible after these three lines.
    stopped_->setVisible(!serving && status.kind != Kind::starting);
    if (serving) {
        const AgentServingInfo& info = *status.info;
        const auto address = AgentStatusText::addressLine(status);
        if (address) address_->setText(text(*address));
        addressRow_->setVisible(address.has_value());
        pairingCode_->setText(text(info.pairingCode));
        // The whole code on the one line: a smaller size where the callout size does not fit.
        QFont codeFont = PanelStyle::font(Font::monospacedCallout);
        // The room is the content width less 8 pixels of spacing and the title's width. The size
        // drops one pixel at a time from the callout size while the code is too wide, but never
        // below 9, so a code still too wide at 9 pixels overflows.
        const int room = kContentWidth - 8 - pairingCodeTitle_->sizeHint().width();
        while (codeFont.pixelSize() > 9 &&
               QFontMetrics(codeFont).horizontalAdvance(pairingCode_->text()) > room)
            codeFont.setPixelSize(codeFont.pixelSize() - 1);
        pairingCode_->setFont(codeFont);
        // setLink is called only when the link has changed. Without a link the QR card and the
        // copy button hide, and the hint shows in their place.
        if (info.pairingLink && qr_->link() != *info.pairingLink) qr_->setLink(*info.pairingLink);
        qrBlock_->setVisible(info.pairingLink.has_value());
        tailnetHint_->setVisible(!info.pairingLink);
    }
    if (status.kind == Kind::failed) {
        // Limited to three lines at the content width less 20, which leaves room for the warning
        // symbol beside it.
        failure_->setText(
            PanelStyle::limitLines(text(status.failure), failure_->font(), kContentWidth - 20, 3));
    }
    // The failure row appears only for a failed status, inside the stopped form.
    failureRow_->setVisible(status.kind == Kind::failed);
}

void MenuBarContentView::refreshSettings() {
    loginToggle_->setChecked(settings_.loginAtStartup());
    // The error label is shown only while the settings controller reports a login error.
    if (const auto& error = settings_.loginError()) {
        loginError_->setText(
            PanelStyle::limitLines(text(*error), loginError_->font(), kContentWidth, 2));
        loginError_->show();
    } else {
        loginError_->hide();
    }
    // Both rows take the same desktopSupported flag: on an unsupported desktop both show the
    // unsupported label and offer no request.
    showPermission(screenRow_, settings_.screenRecording(), settings_.desktopSupported());
    showPermission(inputRow_, settings_.accessibility(), settings_.desktopSupported());
}

void MenuBarContentView::fitHeight() {
    // The layout is invalidated and activated so that its hints reflect the visibility set just
    // before.
    layout_->invalidate();
    layout_->activate();
    // Height-for-width is preferred because wrapping labels grow taller at a fixed width.
    const int height = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(kWidth)
                                                    : layout_->totalSizeHint().height();
    setFixedHeight(height);
}

// Icon on the left, then the title over the headline; the titles column takes the spare width, and
// refresh fills headline_.
QWidget* MenuBarContentView::header() {
    auto* section = new QWidget(this);
    auto* row = stack<QHBoxLayout>(section, 8);
    row->addWidget(new PanelStyle::SymbolView(QStringLiteral("macbook.and.iphone"),
                                              PanelStyle::tint(), 26, section),
                   0, Qt::AlignVCenter);
    auto* titles = new QWidget(section);
    auto* column = stack<QVBoxLayout>(titles, 1);
    column->addWidget(label(QStringLiteral("Harrowlin 에이전트"), Font::headline, "title", titles));
    headline_ = secondaryLabel({}, Font::caption, "headline", titles);
    column->addWidget(headline_);
    row->addWidget(titles, 1);
    return section;
}

// Signed in: the identity, the registration and sign-out; signed out: the hint and the sign-in
// buttons. Below either, while it applies: the wait for the browser, the locked keyring, the error.
QWidget* MenuBarContentView::accountSection() {
    auto* section = new QWidget(this);
    auto* column = stack<QVBoxLayout>(section, 6);

    signedIn_ = new QWidget(section);
    auto* line = stack<QHBoxLayout>(signedIn_, 6);
    line->addWidget(new PanelStyle::SymbolView(QStringLiteral("person.crop.circle.badge.checkmark"),
                                               PanelStyle::green(), 18, signedIn_),
                    0, Qt::AlignTop);
    auto* texts = new QWidget(signedIn_);
    auto* textColumn = stack<QVBoxLayout>(texts, 1);
    identity_ = label({}, Font::caption, "accountEmail", texts);
    // Not wrapped, so the identity stays on one line and the elision in refreshAccount applies.
    identity_->setWordWrap(false);
    textColumn->addWidget(identity_);
    accountDetail_ = secondaryLabel({}, Font::caption2, "accountDetail", texts);
    textColumn->addWidget(accountDetail_);
    line->addWidget(texts, 1);
    auto* signOut = linkButton(QStringLiteral("로그아웃"), "signOutButton", signedIn_);
    connect(signOut, &QPushButton::clicked, this, [this] { account_.signOut(); });
    line->addWidget(signOut, 0, Qt::AlignTop);
    column->addWidget(signedIn_);

    signInHint_ = secondaryLabel(
        QStringLiteral(
            "iPhone 앱과 같은 계정으로 로그인하면 이 컴퓨터가 기기 목록에 자동으로 뜹니다. "
            "(다른 계정은 QR 페어링)"),
        Font::caption2, "signInHint", section);
    column->addWidget(signInHint_);
    signInButtons_ = new QWidget(section);
    signInButtons_->setObjectName(QStringLiteral("signInButtons"));
    auto* buttonColumn = stack<QVBoxLayout>(signInButtons_, 6);
    // Both buttons are built from one table. The object name decides the icon and whether a click
    // runs the GitHub or the Google action; if that action is unset, the click does nothing.
    const std::pair<const char*, QString> entries[] = {
        {"gitHubButton", QStringLiteral("GitHub로 계속하기")},
        {"googleButton", QStringLiteral("Google로 계속하기")}};
    for (const auto& [name, title] : entries) {
        const bool gitHub = std::string_view(name) == "gitHubButton";
        auto* button = new QPushButton(title, signInButtons_);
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
    column->addWidget(signInButtons_);

    // The browser has the sign-in now; the user may have closed its tab.
    signInWaiting_ = new QWidget(section);
    auto* waitingLine = stack<QHBoxLayout>(signInWaiting_, 6);
    waitingLine->addWidget(secondaryLabel(QStringLiteral("브라우저에서 로그인을 기다리는 중…"),
                                          Font::caption2, "signInWaiting", signInWaiting_),
                           1);
    auto* cancel = linkButton(QStringLiteral("취소"), "cancelSignInButton", signInWaiting_);
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (actions_.cancelSignIn) actions_.cancelSignIn();
    });
    waitingLine->addWidget(cancel, 0, Qt::AlignTop);
    column->addWidget(signInWaiting_);

    // Why nothing is signed in or registered although a sign-in is stored.
    keyringLocked_ = secondaryLabel(
        QStringLiteral("키링이 잠겨 있어 저장된 로그인을 읽지 못했습니다. 키링의 잠금을 "
                       "해제하면 로그인을 불러와 이 컴퓨터를 등록합니다."),
        Font::caption2, "keyringLocked", section);
    column->addWidget(keyringLocked_);
    // Red text, filled and shown by refreshAccount only while the account controller reports an
    // error.
    accountError_ = label({}, Font::caption2, "accountError", section, PanelStyle::red());
    column->addWidget(accountError_);
    return section;
}

// One of three forms shows: serving, starting, or stopped (with the failure when there was one).
QWidget* MenuBarContentView::statusSection() {
    auto* section = new QWidget(this);
    auto* column = stack<QVBoxLayout>(section, 0);
    serving_ = servingForm(section);
    column->addWidget(serving_);

    // The starting form is a spinner and a fixed text; refresh changes only its visibility.
    starting_ = new QWidget(section);
    auto* row = stack<QHBoxLayout>(starting_, 8);
    auto* spinner = new PanelStyle::Spinner(starting_);
    spinner->setObjectName(QStringLiteral("progress"));
    row->addWidget(spinner);
    row->addWidget(
        label(QStringLiteral("에이전트 시작 중…"), Font::body, "startingText", starting_), 1);
    column->addWidget(starting_);

    stopped_ = stoppedForm(section);
    column->addWidget(stopped_);
    return section;
}

// Holds the widgets that refreshStatus fills: the address row, the pairing code with its title,
// and the QR block with its copy button, or the hint shown when there is no pairing link.
QWidget* MenuBarContentView::servingForm(QWidget* parent) {
    auto* form = new QWidget(parent);
    auto* column = stack<QVBoxLayout>(form, 10);
    addressRow_ = new QWidget(form);
    auto* line = stack<QHBoxLayout>(addressRow_, 6);
    line->addWidget(new PanelStyle::SymbolView(QStringLiteral("antenna.radiowaves.left.and.right"),
                                               palette().color(QPalette::WindowText), 16,
                                               addressRow_));
    address_ = label({}, Font::callout, "addressLine", addressRow_);
    line->addWidget(address_, 1);
    column->addWidget(addressRow_);

    auto* codeRow = new QWidget(form);
    auto* codeLine = stack<QHBoxLayout>(codeRow, 8);
    pairingCodeTitle_ =
        secondaryLabel(QStringLiteral("페어링 코드"), Font::caption, "pairingCodeTitle", codeRow);
    pairingCodeTitle_->setWordWrap(false);
    codeLine->addWidget(pairingCodeTitle_);
    pairingCode_ = label({}, Font::monospacedCallout, "pairingCode", codeRow);
    pairingCode_->setWordWrap(false);
    // Selectable, so the code can be copied by hand; it does not wrap, so refreshStatus shrinks
    // its font instead.
    pairingCode_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    codeLine->addWidget(pairingCode_, 1);
    column->addWidget(codeRow);

    qrBlock_ = new QWidget(form);
    auto* blockColumn = stack<QVBoxLayout>(qrBlock_, 8);
    // The QR view starts without a link at 180 pixels; refreshStatus gives it the pairing link.
    qr_ = new QRMatrixView({}, 180, qrBlock_);
    qr_->setObjectName(QStringLiteral("qrView"));
    blockColumn->addWidget(qr_, 0, Qt::AlignHCenter);
    auto* hint = secondaryLabel(QStringLiteral("Harrowlin 앱으로 스캔하세요"), Font::caption2,
                                "scanHint", qrBlock_);
    hint->setAlignment(Qt::AlignHCenter);
    blockColumn->addWidget(hint);
    auto* copy = linkButton(QStringLiteral("딥링크 복사"), "copyLinkButton", qrBlock_);
    copy->setIcon(PanelStyle::symbolIcon(QStringLiteral("doc.on.doc"), PanelStyle::tint(), 12));
    // The link the card shows, which is the one the user sees.
    connect(copy, &QPushButton::clicked, this, [this] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text(qr_->link()));
    });
    blockColumn->addWidget(copy, 0, Qt::AlignHCenter);
    column->addWidget(qrBlock_);

    tailnetHint_ = secondaryLabel(QStringLiteral("tailnet 주소를 찾는 중… (Tailscale 실행 확인)"),
                                  Font::caption, "tailnetHint", form);
    column->addWidget(tailnetHint_);
    return form;
}

// refreshStatus sets the failure row's text and visibility; the start hint always shows with this
// form.
QWidget* MenuBarContentView::stoppedForm(QWidget* parent) {
    auto* form = new QWidget(parent);
    auto* column = stack<QVBoxLayout>(form, 6);
    failureRow_ = new QWidget(form);
    auto* line = stack<QHBoxLayout>(failureRow_, 6);
    line->addWidget(new PanelStyle::SymbolView(QStringLiteral("exclamationmark.triangle"),
                                               PanelStyle::red(), 14, failureRow_),
                    0, Qt::AlignTop);
    failure_ = label({}, Font::caption, "failureMessage", failureRow_, PanelStyle::red());
    line->addWidget(failure_, 1);
    column->addWidget(failureRow_);
    column->addWidget(secondaryLabel(
        QStringLiteral("‘시작’을 누르면 이 컴퓨터를 Harrowlin 앱에서 접속할 수 있게 서빙합니다."),
        Font::caption, "startHint", form));
    return form;
}

// Fills parts with the symbol, state label and request button that showPermission updates later;
// the row's widgets are reached only through parts. action runs on each click of the request
// button.
QWidget* MenuBarContentView::permissionRow(QWidget* parent, const char* name, const QString& title,
                                           std::function<void()> action, PermissionRow& parts) {
    auto* row = new QWidget(parent);
    row->setObjectName(QLatin1String(name));
    auto* line = stack<QHBoxLayout>(row, 6);
    // Created with no symbol or colour; showPermission sets both on the first refresh.
    parts.symbol = new PanelStyle::SymbolView({}, {}, 14, row);
    parts.symbol->setObjectName(QStringLiteral("symbol"));
    line->addWidget(parts.symbol);
    line->addWidget(label(title, Font::caption, "title", row));
    line->addStretch(1);
    parts.state = secondaryLabel({}, Font::caption2, "state", row);
    line->addWidget(parts.state);
    parts.request = linkButton(QStringLiteral("권한 요청"), "requestButton", row);
    connect(parts.request, &QPushButton::clicked, this, std::move(action));
    line->addWidget(parts.request);
    return row;
}

// Three cases. Unsupported shows the unsupported label and no button. Supported and granted shows
// the granted label. Supported but not granted hides the label and shows the request button. The
// symbol is green when granted and orange otherwise, whether or not the desktop is supported.
void MenuBarContentView::showPermission(const PermissionRow& row, bool granted, bool supported) {
    row.symbol->setSymbol(text(PermissionText::symbol(granted)),
                          granted ? PanelStyle::green() : PanelStyle::orange());
    // Where no request can help, the row says why instead of offering one.
    if (!supported) {
        row.state->setText(text(PermissionText::unsupportedLabel()));
    } else if (granted) {
        row.state->setText(text(PermissionText::label(true)));
    }
    // The state label and the request button are never visible together.
    row.state->setVisible(!supported || granted);
    row.request->setVisible(supported && !granted);
}

QWidget* MenuBarContentView::settingsSection() {
    auto* section = new QWidget(this);
    auto* column = stack<QVBoxLayout>(section, 8);
    auto* toggleRow = new QWidget(section);
    auto* toggleLine = stack<QHBoxLayout>(toggleRow, 6);
    toggleLine->addWidget(
        label(QStringLiteral("로그인 시 자동 시작"), Font::caption, "loginTitle", toggleRow), 1);
    // refreshSettings sets the switch through loginToggle_. Only the clicked signal reaches the
    // settings controller, and setChecked does not emit clicked, so a refresh cannot loop back
    // into setLoginAtStartup.
    auto* toggle = new PanelStyle::Switch(toggleRow);
    loginToggle_ = toggle;
    toggle->setObjectName(QStringLiteral("loginToggle"));
    connect(toggle, &QAbstractButton::clicked, this, [this](bool checked) {
        settings_.setLoginAtStartup(checked);
        // The switch shows the real state afterwards, also when nothing changed.
        scheduleRefresh();
    });
    toggleLine->addWidget(toggle);
    column->addWidget(toggleRow);
    loginError_ = label({}, Font::caption2, "loginError", section, PanelStyle::red());
    column->addWidget(loginError_);
    // The rows name what is checked on this system: capture and input on the X display.
    column->addWidget(permissionRow(
        section, "screenRecordingRow", QStringLiteral("화면 캡처(X 디스플레이)"),
        [this] { settings_.requestScreenRecording(); }, screenRow_));
    column->addWidget(permissionRow(
        section, "accessibilityRow", QStringLiteral("입력 제어(X 디스플레이)"),
        [this] { settings_.requestAccessibility(); }, inputRow_));
    return section;
}

// The toggle is the default button. refresh sets its label and enabled state, and a click toggles
// the controller. Quit runs the optional quit action, if one was given.
QWidget* MenuBarContentView::bottomRow() {
    auto* section = new QWidget(this);
    auto* row = stack<QHBoxLayout>(section, 6);
    toggleButton_ = new QPushButton(section);
    toggleButton_->setObjectName(QStringLiteral("toggleButton"));
    toggleButton_->setDefault(true);
    connect(toggleButton_, &QPushButton::clicked, this, [this] { controller_.toggle(); });
    row->addWidget(toggleButton_);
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
