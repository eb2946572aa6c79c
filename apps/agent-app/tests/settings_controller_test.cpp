// AppSettingsController over fakes, the autostart entry in a private configuration directory, and
// the X11 checks against a private X server.

#include "harrowlin/app/settings_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app_test_support.h"
#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/temporary_home.h"
#include "harrowlin/testing/xvfb_server.h"

namespace harrowlin::app {
namespace {

using namespace harrowlin::app::testing;
using harrowlin::testing::ScopedEnvironmentVariable;
using harrowlin::testing::TemporaryHome;

struct Settings {
    FakeLoginItem* login;
    FakeSystemAccess* system;
    std::unique_ptr<AppSettingsController> controller;
};

Settings makeSettings(bool enabled, bool screen, bool accessibility) {
    auto login = std::make_unique<FakeLoginItem>();
    auto system = std::make_unique<FakeSystemAccess>();
    Settings settings{login.get(), system.get(), nullptr};
    login->enabled = enabled;
    system->screen = screen;
    system->accessibility = accessibility;
    settings.controller =
        std::make_unique<AppSettingsController>(std::move(login), std::move(system));
    return settings;
}

TEST(AppSettingsControllerTest, ConstructionReadsTheThreeFlags) {
    for (const auto& [enabled, screen, accessibility] : {std::tuple{false, false, false},
                                                         {true, false, true},
                                                         {false, true, false},
                                                         {true, true, true}}) {
        auto s = makeSettings(enabled, screen, accessibility);
        EXPECT_EQ(s.controller->loginAtStartup(), enabled);
        EXPECT_EQ(s.controller->screenRecording(), screen);
        EXPECT_EQ(s.controller->accessibility(), accessibility);
        EXPECT_FALSE(s.controller->loginError());
    }
}

TEST(AppSettingsControllerTest, LoginChangesShowTheRealStateAndTheirErrors) {
    auto s = makeSettings(false, false, false);
    // Enabled without error, yet the system does not report it enabled: no error, toggle off.
    s.login->stateAfterChange = false;
    s.controller->setLoginAtStartup(true);
    EXPECT_FALSE(s.controller->loginError());
    EXPECT_FALSE(s.controller->loginAtStartup());

    // A failing change: the error shows, the toggle is read again.
    s.login->stateAfterChange.reset();
    s.login->enabled = true;  // changed meanwhile behind our back
    s.login->failure = "mkdir /home/u/.config: Permission denied";
    s.controller->setLoginAtStartup(false);
    EXPECT_EQ(s.controller->loginError(), "mkdir /home/u/.config: Permission denied");
    EXPECT_TRUE(s.controller->loginAtStartup());

    // The next successful change clears it.
    s.login->failure.reset();
    s.controller->setLoginAtStartup(false);
    EXPECT_FALSE(s.controller->loginError());
    EXPECT_FALSE(s.controller->loginAtStartup());
    EXPECT_EQ(s.login->changes, 3);
}

TEST(AppSettingsControllerTest, RequestsForwardThenRefreshAndOpeningDoesNot) {
    auto s = makeSettings(false, false, true);
    s.system->grantOnRequest = true;
    s.controller->requestAccessibility();  // already granted: unchanged
    EXPECT_TRUE(s.controller->accessibility());
    EXPECT_FALSE(s.controller->screenRecording());
    s.controller->requestScreenRecording();
    EXPECT_TRUE(s.controller->screenRecording());
    s.system->screen = false;
    s.controller->openScreenRecordingSettings();
    s.controller->openAccessibilitySettings();
    EXPECT_TRUE(s.controller->screenRecording()) << "opening the settings refreshed";
    EXPECT_EQ(s.system->calls, (std::vector<std::string>{
                                   "requestAccessibility", "requestScreenRecording",
                                   "openScreenRecordingSettings", "openAccessibilitySettings"}));
}

TEST(PermissionTextTest, LabelsAndSymbols) {
    EXPECT_EQ(PermissionText::label(true), "허용됨");
    EXPECT_EQ(PermissionText::label(false), "권한 필요");
    EXPECT_EQ(PermissionText::symbol(true), "checkmark.circle.fill");
    EXPECT_EQ(PermissionText::symbol(false), "exclamationmark.triangle.fill");
}

class AutostartLoginItemTest : public ::testing::Test {
  protected:
    std::string entry() const { return home_ / "config/autostart/harrowlin-agent-app.desktop"; }
    std::string read() const {
        std::ifstream file(entry());
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    TemporaryHome home_;
    ScopedEnvironmentVariable config_{"XDG_CONFIG_HOME", home_ / "config"};
    AutostartLoginItem item_{"/opt/Harrowlin 1%/bin/harrowlin-agent-app"};
};

TEST_F(AutostartLoginItemTest, EnableWritesAnEntryThatStartsTheProgramAndDisableRemovesIt) {
    EXPECT_EQ(AutostartLoginItem::entryPath(), entry());
    EXPECT_FALSE(item_.isEnabled());
    item_.enable();  // makes the missing directories
    EXPECT_TRUE(item_.isEnabled());
    const std::string text = read();
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/Harrowlin 1%%/bin/harrowlin-agent-app\"\n"),
              std::string::npos)
        << text;
    item_.enable();  // again: still one entry
    EXPECT_TRUE(item_.isEnabled());
    item_.disable();
    EXPECT_FALSE(item_.isEnabled());
    item_.disable();  // nothing to remove is no error
}

TEST_F(AutostartLoginItemTest, AnEntryTurnedOffOrOneThatIsNoFileIsNotEnabled) {
    item_.enable();
    // What the entry's main group holds, and whether the desktop starts the program at login.
    const std::pair<const char*, bool> cases[] = {
        {"Hidden=true\n", false},
        {"Hidden = true\n", false},
        {"Hidden=false\n", true},
        // GNOME's settings turn an entry off with their own key instead of removing it.
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"X-GNOME-Autostart-enabled = false\n", false},
        {"X-GNOME-Autostart-enabled=true\n", true},
        // The keys count only in the main group.
        {"[Desktop Action x]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
    };
    for (const auto& [lines, enabled] : cases) {
        {
            std::ofstream file(entry());
            file << "[Desktop Entry]\nType=Application\nExec=harrowlin-agent-app\n" << lines;
        }
        EXPECT_EQ(item_.isEnabled(), enabled) << lines;
    }
    // A FIFO in the entry's place is read without blocking, as not enabled.
    ::unlink(entry().c_str());
    ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);
    EXPECT_FALSE(item_.isEnabled());
}

TEST_F(AutostartLoginItemTest, AnEntryThatCannotBeWrittenFailsTheChange) {
    // The configuration directory is a file: no entry can go below it.
    std::ofstream(home_ / "config") << "x";
    EXPECT_THROW(item_.enable(), std::system_error);
    EXPECT_FALSE(item_.isEnabled());
    // Without XDG_CONFIG_HOME (or with a relative one) the entry is under ~/.config.
    ScopedEnvironmentVariable relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(AutostartLoginItem::entryPath(),
              home_ / ".config/autostart/harrowlin-agent-app.desktop");
}

TEST(X11SystemAccessTest, GrantedOnADisplayWithSharedMemoryAndXTestOnly) {
    X11SystemAccess access;
    {
        ScopedEnvironmentVariable display("DISPLAY", std::nullopt);
        EXPECT_FALSE(access.hasScreenRecording());
        EXPECT_FALSE(access.hasAccessibility());
    }
    {
        ScopedEnvironmentVariable display("DISPLAY", ":65000");  // nobody there
        EXPECT_FALSE(access.hasScreenRecording());
        EXPECT_FALSE(access.hasAccessibility());
    }
    harrowlin::testing::XvfbServer xvfb(320, 240);
    ScopedEnvironmentVariable display("DISPLAY", xvfb.displayName());
    ScopedEnvironmentVariable sessionType("XDG_SESSION_TYPE", std::nullopt);
    ScopedEnvironmentVariable waylandDisplay("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_TRUE(access.hasScreenRecording());
    EXPECT_TRUE(access.hasAccessibility());
    EXPECT_TRUE(access.desktopSupported());
    access.requestScreenRecording();
    access.requestAccessibility();
    EXPECT_TRUE(access.hasAccessibility());

    // In a Wayland session the X display is XWayland's, which shows and takes input from X
    // programs alone: neither capability counts, though the display has both extensions.
    const std::pair<const char*, std::optional<std::string>> sessions[][2] = {
        {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", std::nullopt}},
        {{"XDG_SESSION_TYPE", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}},
        {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}},
    };
    for (const auto& session : sessions) {
        ScopedEnvironmentVariable type(session[0].first, session[0].second);
        ScopedEnvironmentVariable wayland(session[1].first, session[1].second);
        EXPECT_FALSE(access.desktopSupported()) << session[0].second.value_or("(unset)");
        EXPECT_FALSE(access.hasScreenRecording());
        EXPECT_FALSE(access.hasAccessibility());
    }
    ScopedEnvironmentVariable type("XDG_SESSION_TYPE", "x11");
    ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "");
    EXPECT_TRUE(access.desktopSupported());
    EXPECT_TRUE(access.hasScreenRecording());
}

}  // namespace
}  // namespace harrowlin::app
