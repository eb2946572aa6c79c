// The panel rendered offscreen in each agent status and account state: its texts, which buttons
// are enabled, and the QR card read back as exactly the pairing link.

#include "harrowlin/app/menu_bar_content_view.h"

#include <gtest/gtest.h>
#include <zbar.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRawFont>

#include "app_test_support.h"
#include "harrowlin/app/panel_style.h"
#include "harrowlin/app/qr_matrix_view.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;
using Kind = AgentController::Status::Kind;

// The QR codes zbar finds in the image.
std::vector<std::string> scan(const QImage& picture) {
    // Converts to 8-bit grey, then copies row by row into a tightly packed buffer. Qt pads each
    // scan line to a 4-byte boundary, while zbar's Y800 format expects exactly width bytes per
    // row.
    QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    std::vector<unsigned char> pixels;
    pixels.reserve(static_cast<std::size_t>(grey.width() * grey.height()));
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* line = grey.constScanLine(y);
        pixels.insert(pixels.end(), line, line + grey.width());
    }
    zbar::ImageScanner scanner;
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::Image image(static_cast<unsigned>(grey.width()), static_cast<unsigned>(grey.height()),
                      "Y800", pixels.data(), pixels.size());
    // Decoded symbols are attached to the image, so they are read from it after the scan.
    scanner.scan(image);
    std::vector<std::string> texts;
    for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol)
        texts.push_back(symbol->get_data());
    return texts;
}

// Settings are built up front with a fake login item and fake system access, with accessibility
// granted. The account and panel wait for build(), so each test can set stored tokens or the lock
// state before the account first loads.
class PanelTest : public ::testing::Test {
  protected:
    PanelTest() {
        fakes_.stops->setAutomatic([] {});
        auto login = std::make_unique<FakeLoginItem>();
        auto system = std::make_unique<FakeSystemAccess>();
        loginItem_ = login.get();
        system_ = system.get();
        system_->accessibility = true;
        settings_ = std::make_unique<AppSettingsController>(std::move(login), std::move(system));
    }
    // Switches every fake to automatic answers, then releases anything still held until no release
    // succeeds. No background work is left blocked when the fakes are destroyed.
    ~PanelTest() override {
        fakes_.starts->setAutomatic([] { return servingInfo(); });
        fakes_.logins->setAutomatic([] { return tokens(); });
        fakes_.registrations->setAutomatic([] { return device("desk"); });
        while (fakes_.starts->release(servingInfo()) || fakes_.logins->release(tokens()) ||
               fakes_.registrations->release(device("desk"))) {
        }
    }

    // The panel over the controllers; the account starts signed in when tokens are stored.
    void build() {
        // The pairing-code supplier reads the controller each time it is called, so the account
        // gets a code only while the agent serves.
        account_ = std::make_unique<AccountController>(
            fakes_.authenticator(), fakes_.registrar(), fakes_.tokenStore(),
            [this]() -> std::optional<std::string> {
                if (auto info = controller_.serving()) return info->pairingCode;
                return std::nullopt;
            },
            [] { return std::string("desk"); });
        // When tokens are stored and readable, build() waits for the background load so the panel
        // starts signed in. A locked store never yields an email, so there is no wait then.
        if (fakes_.storedTokens->has_value() && !*fakes_.storeLocked) {
            EXPECT_TRUE(waitUntil([&] { return account_->email().has_value(); }));
        }
        MenuBarContentView::Actions actions;
        actions.signInWithGitHub = [this] { ++gitHub_; };
        actions.signInWithGoogle = [this] { ++google_; };
        actions.quit = [this] { ++quits_; };
        // The panel holds references to the controller, settings and account, which are fixture
        // members that outlive it.
        panel_ = std::make_unique<MenuBarContentView>(controller_, *settings_, *account_, actions);
        panel_->show();
        settle();
    }

    // Waits until the controller is blocked on the held start, then releases it with the given
    // info. Tests choose exactly what the serving status carries, such as an address with or
    // without a link.
    void serve(AgentServingInfo info) {
        controller_.start();
        ASSERT_TRUE(waitUntil([&] { return fakes_.starts->waiting(); }));
        fakes_.starts->release(std::move(info));
        ASSERT_TRUE(waitUntil([&] { return controller_.isServing(); }));
        settle();
    }

    // Finds a descendant of the panel by object name, which is how every check below addresses
    // widgets.
    template <class Widget = QWidget>
    Widget* find(const char* name) const {
        return panel_->findChild<Widget*>(QLatin1String(name));
    }
    // Returns a marker naming the label when it is absent, so a failed comparison shows which name
    // was missing instead of dereferencing null.
    std::string text(const char* name) const {
        auto* label = find<QLabel>(name);
        return label != nullptr ? label->text().toStdString()
                                : std::string("(missing ") + name + ")";
    }
    // isVisibleTo the panel checks the widget's own chain of visibility up to the panel,
    // independent of whether the offscreen window is exposed.
    bool shown(const char* name) const {
        auto* widget = find(name);
        return widget != nullptr && widget->isVisibleTo(panel_.get());
    }
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    // With PANEL_DUMP set to a directory, saves an image of the panel named after the test, for
    // looking at the layout by eye.
    void TearDown() override {
        if (const char* dir = std::getenv("PANEL_DUMP"))
            panel_->grab().save(QString::fromUtf8(dir) + "/" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                ".png");
    }

    FakeParts fakes_;
    FakeLoginItem* loginItem_ = nullptr;
    FakeSystemAccess* system_ = nullptr;
    std::unique_ptr<AppSettingsController> settings_;
    // Declared after fakes_, so the fake server exists when the controller is initialised.
    AgentController controller_{fakes_.server()};
    std::unique_ptr<AccountController> account_;
    std::unique_ptr<MenuBarContentView> panel_;
    int gitHub_ = 0;
    int google_ = 0;
    int quits_ = 0;
};

TEST_F(PanelTest, StoppedAndSignedOut) {
    build();
    // The panel has a fixed width of 300.
    EXPECT_EQ(panel_->width(), 300);
    EXPECT_EQ(text("title"), "Harrowlin 에이전트");
    EXPECT_EQ(text("headline"), "중지됨");
    EXPECT_EQ(text("signInHint"),
              "iPhone 앱과 같은 계정으로 로그인하면 이 컴퓨터가 기기 목록에 자동으로 뜹니다. (다른 "
              "계정은 QR 페어링)");
    EXPECT_EQ(button("gitHubButton")->text().toStdString(), "GitHub로 계속하기");
    EXPECT_EQ(button("googleButton")->text().toStdString(), "Google로 계속하기");
    EXPECT_TRUE(button("gitHubButton")->isEnabled());
    EXPECT_FALSE(shown("signOutButton"));
    EXPECT_FALSE(shown("accountError"));
    EXPECT_EQ(text("startHint"),
              "‘시작’을 누르면 이 컴퓨터를 Harrowlin 앱에서 접속할 수 있게 서빙합니다.");
    EXPECT_FALSE(shown("failureMessage"));
    EXPECT_FALSE(shown("qrView"));
    EXPECT_EQ(button("toggleButton")->text().toStdString(), "시작");
    EXPECT_TRUE(button("toggleButton")->isEnabled());
    EXPECT_EQ(button("quitButton")->text().toStdString(), "종료");

    // Settings: the toggle, a permission to ask for and one granted.
    EXPECT_EQ(text("loginTitle"), "로그인 시 자동 시작");
    EXPECT_FALSE(find<QAbstractButton>("loginToggle")->isChecked());
    auto* screen = find("screenRecordingRow");
    EXPECT_EQ(screen->findChild<QLabel*>("title")->text().toStdString(), "화면 캡처(X 디스플레이)");
    EXPECT_EQ(screen->findChild<PanelStyle::SymbolView*>("symbol")->name().toStdString(),
              "exclamationmark.triangle.fill");
    EXPECT_EQ(screen->findChild<QPushButton*>("requestButton")->text().toStdString(), "권한 요청");
    auto* input = find("accessibilityRow");
    EXPECT_EQ(input->findChild<QLabel*>("title")->text().toStdString(), "입력 제어(X 디스플레이)");
    EXPECT_EQ(input->findChild<QLabel*>("state")->text().toStdString(), "허용됨");
    EXPECT_FALSE(input->findChild<QPushButton*>("requestButton")->isVisibleTo(panel_.get()));

    // The buttons reach their actions.
    button("gitHubButton")->click();
    button("googleButton")->click();
    button("quitButton")->click();
    EXPECT_EQ(std::tuple(gitHub_, google_, quits_), std::tuple(1, 1, 1));
    // The fake now grants on the next request, so clicking the request button turns the row into a
    // granted state with a check symbol and no button.
    system_->grantOnRequest = true;
    screen->findChild<QPushButton*>("requestButton")->click();
    settle();
    EXPECT_EQ(find("screenRecordingRow")->findChild<QLabel*>("state")->text().toStdString(),
              "허용됨");
    EXPECT_TRUE(find("screenRecordingRow")->findChild<QLabel*>("state")->isVisibleTo(panel_.get()));
    EXPECT_FALSE(find("screenRecordingRow")
                     ->findChild<QPushButton*>("requestButton")
                     ->isVisibleTo(panel_.get()));
    EXPECT_EQ(find("screenRecordingRow")->findChild<PanelStyle::SymbolView*>("symbol")->name(),
              QStringLiteral("checkmark.circle.fill"));
    // Clicking the switch turns the fake login item on, and the switch shows as checked once
    // settle() has run.
    find<QAbstractButton>("loginToggle")->click();
    settle();
    EXPECT_TRUE(loginItem_->enabled);
    EXPECT_TRUE(find<QAbstractButton>("loginToggle")->isChecked());
}

// With the desktop unsupported, both rows show the unsupported text and a warning symbol and hide
// the request button, even though the fake would grant on request.
TEST_F(PanelTest, OnADesktopThatIsNotSupportedThePermissionRowsSaySo) {
    system_->supported = false;
    system_->accessibility = false;
    system_->grantOnRequest = true;
    settings_->refresh();
    build();
    for (const char* row : {"screenRecordingRow", "accessibilityRow"}) {
        auto* widget = find(row);
        ASSERT_NE(widget, nullptr) << row;
        EXPECT_EQ(widget->findChild<QLabel*>("state")->text().toStdString(),
                  "지원하지 않는 데스크톱")
            << row;
        EXPECT_FALSE(widget->findChild<QPushButton*>("requestButton")->isVisibleTo(panel_.get()))
            << row;
        EXPECT_EQ(widget->findChild<PanelStyle::SymbolView*>("symbol")->name().toStdString(),
                  "exclamationmark.triangle.fill");
    }
}

// A change updates what it changes and keeps every other widget, so that nothing flickers and the
// widget under the pointer or with the focus stays the same one.
TEST_F(PanelTest, AChangeKeepsTheWidgetsItDoesNotChange) {
    build();
    // A QPointer goes null when its widget is deleted, which is how the test tells a kept widget
    // from a replaced one.
    const auto kept = [&](const char* name) { return QPointer<QWidget>(find(name)); };
    // Flushes posted deferred deletions, so any widget scheduled with deleteLater is actually
    // destroyed before the pointers are checked.
    auto gone = [&] {
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    const QPointer<QWidget> headline = kept("headline"), toggle = kept("toggleButton"),
                            gitHub = kept("gitHubButton"), login = kept("loginToggle"),
                            screen = kept("screenRecordingRow"), hint = kept("startHint");
    // Focus is placed on a widget that later changes, to show it survives updates elsewhere.
    gitHub->setFocus();

    // The agent starts: the status section changes, and the header and bottom row in place.
    controller_.start();
    // The start is held, so the panel stays in its starting state while the widgets are compared.
    ASSERT_TRUE(waitUntil([&] { return fakes_.starts->waiting(); }));
    gone();
    EXPECT_EQ(text("headline"), "시작 중…");
    EXPECT_FALSE(button("toggleButton")->isEnabled());
    EXPECT_TRUE(shown("progress"));
    EXPECT_FALSE(shown("startHint"));
    for (const auto& widget : {headline, toggle, gitHub, login, screen, hint})
        ASSERT_FALSE(widget.isNull());
    // Comparing the found widget with the saved pointer proves the same object is updated, not a
    // new one with the same name.
    EXPECT_EQ(find("headline"), headline.data());
    EXPECT_EQ(button("toggleButton"), toggle.data());

    // A setting changes: the switch in place, the account and status sections untouched.
    const QPointer<QWidget> progress = kept("progress");
    find<QAbstractButton>("loginToggle")->click();
    gone();
    EXPECT_TRUE(find<QAbstractButton>("loginToggle")->isChecked());
    for (const auto& widget : {login, gitHub, progress, screen}) EXPECT_FALSE(widget.isNull());
    EXPECT_EQ(find("loginToggle"), login.data());

    // A sign-in in progress disables the buttons it does not replace.
    account_->completeSignIn("github", "code-1");
    gone();
    EXPECT_EQ(button("gitHubButton"), gitHub.data());
    EXPECT_FALSE(gitHub->isEnabled());
    EXPECT_FALSE(progress.isNull());
    // The held start is released before the fixture's destructor releases the rest.
    fakes_.starts->release(servingInfo());
}

// The button with the focus keeps it while what it sits in changes: the registration arrives.
TEST_F(PanelTest, TheFocusSurvivesUpdates) {
    *fakes_.storedTokens = tokens();
    build();
    QPushButton* signOut = button("signOutButton");
    // The assertion checks that the focus was really given before the updates begin.
    signOut->setFocus();
    ASSERT_EQ(panel_->focusWidget(), signOut);
    serve(servingInfo());
    // Registration is started by hand here, and its fake is held so the test decides when the
    // device name arrives.
    account_->registerThisMacIfSignedIn();
    ASSERT_TRUE(waitUntil([&] { return fakes_.registrations->waiting(); }));
    fakes_.registrations->release(device("desk"));
    ASSERT_TRUE(waitUntil([&] { return account_->registeredDeviceName().has_value(); }));
    settle();
    EXPECT_EQ(text("accountDetail"), "이 컴퓨터 등록됨: desk");
    // The focus is still on the same button after the account detail text has changed.
    EXPECT_EQ(panel_->focusWidget(), signOut);
}

TEST_F(PanelTest, StartingDisablesTheButtonAndShowsProgress) {
    build();
    button("toggleButton")->click();
    settle();
    EXPECT_EQ(text("headline"), "시작 중…");
    EXPECT_TRUE(shown("progress"));
    EXPECT_EQ(text("startingText"), "에이전트 시작 중…");
    // While starting, the button keeps its start text but is disabled, so a second start cannot be
    // requested.
    EXPECT_EQ(button("toggleButton")->text().toStdString(), "시작");
    EXPECT_FALSE(button("toggleButton")->isEnabled());
    EXPECT_FALSE(shown("startHint"));
}

TEST_F(PanelTest, ServingWithALinkShowsCodeAndAQRCardThatReadsAsTheLink) {
    build();
    serve(servingInfo());
    EXPECT_EQ(text("headline"), "연결 대기 중");
    EXPECT_EQ(text("addressLine"), "tailscale 100.64.0.7:47800");
    EXPECT_EQ(text("pairingCodeTitle"), "페어링 코드");
    EXPECT_EQ(text("pairingCode"), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(text("scanHint"), "Harrowlin 앱으로 스캔하세요");
    EXPECT_EQ(button("copyLinkButton")->text().toStdString(), "딥링크 복사");
    EXPECT_FALSE(shown("tailnetHint"));
    EXPECT_EQ(button("toggleButton")->text().toStdString(), "중지");
    EXPECT_TRUE(button("toggleButton")->isEnabled());

    auto* qr = find<QRMatrixView>("qrView");
    ASSERT_NE(qr, nullptr);
    // The card is 204 on each side, the size a view built with side 180 reports in the test below.
    EXPECT_EQ(qr->size(), QSize(204, 204));
    // Decoding the rendered widget proves the drawing reads as exactly the pairing link, not just
    // that some code was drawn. Scanning the whole panel also rules out a second code.
    EXPECT_EQ(scan(qr->grab().toImage()), std::vector<std::string>{*servingInfo().pairingLink});
    // And in the whole panel as a user sees it.
    EXPECT_EQ(scan(panel_->grab().toImage()), std::vector<std::string>{*servingInfo().pairingLink});

    // Copying replaces what the clipboard held.
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    // The clipboard was given other text first, so the check shows the copy replaces it.
    button("copyLinkButton")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *servingInfo().pairingLink);

    button("toggleButton")->click();
    ASSERT_TRUE(waitUntil([&] { return controller_.status().kind == Kind::stopped; }));
    settle();
    EXPECT_EQ(button("toggleButton")->text().toStdString(), "시작");
}

TEST_F(PanelTest, ServingWithoutALinkShowsTheTailnetHintAndStillTheCode) {
    build();
    // servingInfo(false) serves with no pairing link, so only the code and the hint show and there
    // is nothing to encode or copy.
    serve(servingInfo(false));
    EXPECT_EQ(text("tailnetHint"), "tailnet 주소를 찾는 중… (Tailscale 실행 확인)");
    EXPECT_EQ(text("pairingCode"), "00112233445566778899aabbccddeeff");
    EXPECT_FALSE(shown("qrView"));
    EXPECT_FALSE(shown("copyLinkButton"));
}

TEST_F(PanelTest, FailedShowsTheMessageInAtMostThreeLinesAboveTheHint) {
    build();
    controller_.start();
    ASSERT_TRUE(waitUntil([&] { return fakes_.starts->waiting(); }));
    // Forty repeats make the message far longer than three lines, so the label has to cut it and
    // end it with an ellipsis.
    std::string message = "bind 0.0.0.0:47800:";
    for (int i = 0; i < 40; ++i) message += " address already in use";
    fakes_.starts->fail(std::make_exception_ptr(std::runtime_error(message)));
    ASSERT_TRUE(waitUntil([&] { return controller_.status().kind == Kind::failed; }));
    settle();
    EXPECT_EQ(text("headline"), "오류");
    const std::string shownMessage = text("failureMessage");
    EXPECT_TRUE(shownMessage.starts_with("bind 0.0.0.0:47800: address already in use"))
        << shownMessage;
    EXPECT_TRUE(shownMessage.ends_with("…")) << shownMessage;
    auto* label = find<QLabel>("failureMessage");
    // A height under four line spacings means at most three lines are shown.
    EXPECT_LT(label->height(), 4 * label->fontMetrics().lineSpacing());
    EXPECT_TRUE(shown("startHint"));
    // The hint's position, mapped into the panel, must be lower than the message's, so it sits
    // below it.
    EXPECT_GT(find("startHint")->mapTo(panel_.get(), QPoint()).y(),
              label->mapTo(panel_.get(), QPoint()).y());
    EXPECT_EQ(button("toggleButton")->text().toStdString(), "시작");
    EXPECT_TRUE(button("toggleButton")->isEnabled());
}

TEST_F(PanelTest, SignedInShowsTheIdentityAndRegistrationAndSignsOut) {
    *fakes_.storedTokens = tokens(std::nullopt, std::nullopt);  // the id stands in
    build();
    // With no email stored, the label shows the user id instead.
    EXPECT_EQ(text("accountEmail"), "user-1");
    EXPECT_EQ(text("accountDetail"), "같은 계정 iPhone 목록에 이 컴퓨터가 표시됩니다");
    EXPECT_FALSE(shown("gitHubButton"));
    EXPECT_EQ(button("signOutButton")->text().toStdString(), "로그아웃");

    serve(servingInfo());  // serving registers (the coordinator's part, done by hand here)
    account_->registerThisMacIfSignedIn();
    EXPECT_TRUE(button("signOutButton")->isEnabled()) << "sign-out does not wait for the work";
    ASSERT_TRUE(waitUntil([&] { return fakes_.registrations->waiting(); }));
    fakes_.registrations->release(device("desk (registry)"));
    ASSERT_TRUE(waitUntil([&] { return account_->registeredDeviceName().has_value(); }));
    settle();
    EXPECT_EQ(text("accountDetail"), "이 컴퓨터 등록됨: desk (registry)");

    button("signOutButton")->click();
    settle();
    // Sign-out clears the store in the background; waiting for the last call to have ended as
    // clear makes sure the tokens are gone before checking.
    ASSERT_TRUE(waitUntil([&] { return fakes_.storeCalls->lastEnded("clear"); }));
    EXPECT_FALSE(fakes_.storedTokens->has_value());
    EXPECT_TRUE(shown("gitHubButton"));
}

// A keyring left locked at login: the panel says why the stored sign-in (and the registration)
// is missing, and reads it again when it opens.
TEST_F(PanelTest, ALockedKeyringIsShownAndReadAgainWhenThePanelOpens) {
    *fakes_.storedTokens = tokens();
    *fakes_.storeLocked = true;
    build();
    // The load throws the locked error, which the account records instead of signing in.
    ASSERT_TRUE(waitUntil([&] { return account_->storeLocked(); }));
    settle();
    EXPECT_EQ(text("keyringLocked"),
              "키링이 잠겨 있어 저장된 로그인을 읽지 못했습니다. 키링의 잠금을 해제하면 로그인을 "
              "불러와 이 컴퓨터를 등록합니다.");
    EXPECT_FALSE(account_->email());

    *fakes_.storeLocked = false;
    // Hiding and showing the panel makes it read the store again, which now answers with the
    // stored tokens.
    panel_->hide();
    panel_->show();
    ASSERT_TRUE(waitUntil([&] { return account_->email().has_value(); }));
    settle();
    EXPECT_EQ(text("accountEmail"), "ada@example.com");
    EXPECT_FALSE(shown("keyringLocked"));
}

TEST_F(PanelTest, SignInInProgressDisablesBothButtonsAndAnErrorShowsInRed) {
    build();
    account_->completeSignIn("github", "code-1");
    settle();
    EXPECT_FALSE(button("gitHubButton")->isEnabled());
    EXPECT_FALSE(button("googleButton")->isEnabled());
    // The login is failed with an error whose message the panel then shows as is.
    ASSERT_TRUE(waitUntil([&] { return fakes_.logins->waiting(); }));
    fakes_.logins->fail(
        std::make_exception_ptr(std::runtime_error("AuthClientError.http(status: 401)")));
    ASSERT_TRUE(waitUntil([&] { return !account_->isWorking(); }));
    settle();
    EXPECT_TRUE(button("gitHubButton")->isEnabled());
    EXPECT_EQ(text("accountError"), "AuthClientError.http(status: 401)");
    // The error label's text colour is the panel style's red.
    EXPECT_EQ(find<QLabel>("accountError")->palette().color(QPalette::WindowText),
              PanelStyle::red());
}

TEST_F(PanelTest, KoreanTextHasACJKFont) {
    build();
    // The failure message names the setup script that installs the font family the panel prefers.
    EXPECT_EQ(PanelStyle::preferredFamily().toStdString(), "Noto Sans CJK KR")
        << "scripts/setup installs fonts-noto-cjk";
    const QRawFont font = QRawFont::fromFont(find<QLabel>("headline")->font());
    // The font actually chosen for the headline must contain glyphs for the Korean characters and
    // the ellipsis, so none is drawn as a missing-glyph box.
    for (const char32_t ch : {U'중', U'지', U'됨', U'…'}) EXPECT_TRUE(font.supportsCharacter(ch));
}

TEST(QRMatrixViewTest, CardAndPlaceholderSizesAndTheDrawing) {
    QRMatrixView view("harrowlin://pair?host=h&cp=1&mp=2&code=c", 180);
    EXPECT_TRUE(view.hasCode());
    EXPECT_EQ(view.sizeHint(), QSize(204, 204));
    // Too long for any QR code: the placeholder, 24 points smaller than the card.
    QRMatrixView failed(std::string(5000, 'x'), 180);
    EXPECT_FALSE(failed.hasCode());
    EXPECT_EQ(failed.sizeHint(), QSize(180, 180));
    failed.resize(failed.sizeHint());
    const QImage placeholder = failed.grab().toImage();
    // A pixel near the top centre is not white, so the placeholder draws something rather than
    // leaving the area blank.
    EXPECT_NE(placeholder.pixelColor(90, 10), QColor(Qt::white));

    // A side that is not a multiple of the module count: squares of ceil(side / n) every side / n.
    const agent::QRMatrix matrix = {
        {true, false, true}, {false, true, false}, {true, false, false}};
    QImage canvas(12, 12, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        QRMatrixView::drawMatrix(painter, matrix, 10);  // cell 3.33, dot 4
    }
    EXPECT_EQ(canvas.pixelColor(0, 0), QColor(Qt::black));
    EXPECT_EQ(canvas.pixelColor(3, 3), QColor(Qt::black));  // the dot reaches past its cell
    // x 5 lies in the empty middle cell and past the first dot, which spans 0 to 4, so it stays
    // white.
    EXPECT_EQ(canvas.pixelColor(5, 1), QColor(Qt::white));
    // The third cell in the first row is set and starts at 6.67, so x 7 is black.
    EXPECT_EQ(canvas.pixelColor(7, 1), QColor(Qt::black));
    EXPECT_EQ(canvas.pixelColor(10, 1),
              QColor(Qt::black));  // the last column reaches past the edge
    // The first cell of the last row is set and starts at y 6.67, so y 8 is black.
    EXPECT_EQ(canvas.pixelColor(1, 8), QColor(Qt::black));
    // The last cell of the last row is empty, and the middle dot above it ends at 7.33, so the
    // pixel stays white.
    EXPECT_EQ(canvas.pixelColor(8, 8), QColor(Qt::white));
    // An empty matrix draws nothing.
    QImage empty(4, 4, QImage::Format_ARGB32);
    empty.fill(Qt::white);
    {
        QPainter painter(&empty);
        // An empty matrix leaves the canvas untouched instead of dividing by a zero module count.
        QRMatrixView::drawMatrix(painter, {}, 4);
    }
    EXPECT_EQ(empty.pixelColor(1, 1), QColor(Qt::white));
}

}  // namespace
}  // namespace harrowlin::app
