// The tray icon on a desktop that has a tray: a small system tray (the freedesktop XEmbed
// protocol) on a private X server docks the application's icon; a click on the icon opens the
// panel next to it, and a second click closes it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/loopback_ports.h"
#include "harrowlin/testing/secret_service_session.h"
#include "harrowlin/testing/temporary_directory.h"
#include "harrowlin/testing/xvfb_server.h"

namespace harrowlin::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// A system tray in the top-right corner of the screen that docks whatever asks to be docked, and
// reports the windows mapped on the screen.
class SystemTray {
  public:
    explicit SystemTray(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const std::uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &rootMask);
        tray_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {screen_->white_pixel, 1,
                                        XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, tray_, screen_->root, kX, 0, kWidth, kHeight, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, tray_);
        const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
        opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
        xcb_set_selection_owner(c_, tray_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen_->root;
        manager.type = atom("MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = tray_;
        xcb_send_event(c_, 0, screen_->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&manager));
        xcb_flush(c_);
    }
    ~SystemTray() { xcb_disconnect(c_); }

    static constexpr int kX = kScreenWidth - 120;
    static constexpr int kWidth = 120;
    static constexpr int kHeight = 24;

    struct Mapped {
        xcb_window_t window;
        int x, y, width, height;
    };

    // Handles events until the deadline or until stop(event) says so; docks icons on the way.
    template <class Stop>
    bool run(Clock::time_point deadline, Stop stop) {
        while (Clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                const bool done = handle(event) && stop(event);
                std::free(event);
                if (done) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // The next top-level window mapped other than the tray's own.
    std::optional<Mapped> nextMapped(Clock::duration timeout) {
        std::optional<Mapped> found;
        run(Clock::now() + timeout, [&](xcb_generic_event_t* event) {
            if ((event->response_type & 0x7F) != XCB_MAP_NOTIFY) return false;
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (map->event != screen_->root || map->window == tray_) return false;
            found = geometry(map->window);
            return true;
        });
        return found;
    }

    bool unmapped(xcb_window_t window, Clock::duration timeout) {
        return run(Clock::now() + timeout, [&](xcb_generic_event_t* event) {
            return (event->response_type & 0x7F) == XCB_UNMAP_NOTIFY &&
                   reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window;
        });
    }

    bool waitForIcon(Clock::duration timeout) {
        return run(Clock::now() + timeout, [&](xcb_generic_event_t*) { return icon_ != XCB_NONE; });
    }

    // A click of the first button at the icon's centre, as a user's mouse does it.
    void clickIcon() {
        const Mapped icon = *geometry(icon_);
        const int x = kX + icon.x + icon.width / 2, y = icon.y + icon.height / 2;
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c_);
    }

  private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t result = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return result;
    }

    std::optional<Mapped> geometry(xcb_window_t window) {
        auto* reply = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        if (reply == nullptr) return std::nullopt;
        Mapped mapped{window, reply->x, reply->y, reply->width, reply->height};
        std::free(reply);
        return mapped;
    }

    // Docks an icon that asks; true for every other event.
    bool handle(xcb_generic_event_t* event) {
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return true;
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (message->type != opcode_ || message->data.data32[1] != 0) return true;  // 0: dock
        icon_ = message->data.data32[2];
        xcb_reparent_window(c_, icon_, tray_, 0, 0);
        const std::uint32_t size[] = {kHeight, kHeight};
        xcb_configure_window(c_, icon_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_map_window(c_, icon_);
        xcb_flush(c_);
        return true;
    }

    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_window_t tray_;
    xcb_atom_t opcode_;
    xcb_window_t icon_ = XCB_NONE;
};

TEST(TrayTest, TheIconOpensThePanelNextToItAndClosesItAgain) {
    harrowlin::testing::XvfbServer xvfb(kScreenWidth, kScreenHeight);
    harrowlin::testing::SecretServiceSession keyring;
    harrowlin::testing::TemporaryDirectory directory;
    const harrowlin::testing::HeldPortPair ports;
    ::mkdir((directory / "home").c_str(), 0700);
    ::mkdir((directory / "run").c_str(), 0700);
    SystemTray tray(xvfb.displayName());
    const std::map<std::string, std::optional<std::string>> environment = {
        {"HOME", directory / "home"},
        {"XDG_RUNTIME_DIR", directory / "run"},
        {"DISPLAY", xvfb.displayName()},
        {"DBUS_SESSION_BUS_ADDRESS", keyring.address()},
        {"HARROWLIN_CONTROL_PORT", std::to_string(ports.port())},
        {"QT_QPA_PLATFORM", std::nullopt}};
    harrowlin::testing::ChildProcess app(HARROWLIN_AGENT_APP_PATH, {}, environment);

    ASSERT_TRUE(tray.waitForIcon(20s)) << "no icon docked: " << app.errors();
    // With a tray, nothing but the icon shows at launch.
    EXPECT_FALSE(tray.nextMapped(500ms)) << "a window showed at launch";

    tray.clickIcon();
    const auto panel = tray.nextMapped(10s);
    ASSERT_TRUE(panel) << "no panel after a click on the icon: " << app.errors();
    EXPECT_EQ(panel->width, 300);
    EXPECT_GT(panel->height, 300);
    // Below the icon at the top of the screen, its right edge on the screen, and under the icon.
    EXPECT_GE(panel->y, SystemTray::kHeight);
    EXPECT_LE(panel->y, SystemTray::kHeight + 10);
    EXPECT_LE(panel->x + panel->width, kScreenWidth);
    EXPECT_GE(panel->x + panel->width, SystemTray::kX + SystemTray::kHeight / 2);

    // The second click, on the icon again, closes it and does not open it anew.
    tray.clickIcon();
    EXPECT_TRUE(tray.unmapped(panel->window, 5s));
    EXPECT_FALSE(tray.nextMapped(700ms));

    // Launching the program again, as from the desktop's menu, opens the panel at the icon.
    {
        harrowlin::testing::ChildProcess again(HARROWLIN_AGENT_APP_PATH, {}, environment);
        const auto reopened = tray.nextMapped(10s);
        ASSERT_TRUE(reopened) << "a second launch did not show the panel: " << app.errors();
        EXPECT_EQ(reopened->width, 300);
        EXPECT_GE(reopened->y, SystemTray::kHeight);
        const auto status = again.waitForExit(10s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << again.errors();
    }

    harrowlin::testing::ChildProcess quit(HARROWLIN_AGENT_APP_PATH, {"harrowlin://quit"},
                                          environment);
    EXPECT_TRUE(quit.waitForExit(10s));
    EXPECT_TRUE(app.waitForExit(20s));
}

}  // namespace
}  // namespace harrowlin::app
