#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>

namespace harrowlin::app {

// Whether the application opens when the user logs in.
class LoginItem {
  public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // Both throw when the setting could not be changed.
    virtual void enable() = 0;
    virtual void disable() = 0;
};

// The two capabilities the agent needs from the desktop session, and the ways to ask for them.
// None fails.
class SystemAccess {
  public:
    virtual ~SystemAccess() = default;
    virtual bool hasScreenRecording() const = 0;
    virtual bool hasAccessibility() const = 0;
    virtual void openScreenRecordingSettings() = 0;
    virtual void openAccessibilitySettings() = 0;
    virtual void requestAccessibility() = 0;
    virtual void requestScreenRecording() = 0;
    // Whether the session's desktop is one the agent can capture and control at all; where it is
    // not, no permission makes it so.
    virtual bool desktopSupported() const = 0;
};

// The login item as an XDG autostart entry, "harrowlin-agent-app.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), which starts this executable. Enabled
// when the entry exists and is not hidden.
class AutostartLoginItem final : public LoginItem {
  public:
    // executable: the program the entry starts; the running one when empty.
    explicit AutostartLoginItem(std::string executable = {});

    static std::string entryPath();

    bool isEnabled() const override;
    void enable() override;
    void disable() override;

  private:
    std::string executable_;
};

// What an X11 session grants: screen capture needs the display with MIT-SHM, input control needs
// XTEST. Nothing is asked of the user, so a request only checks again; there are no settings
// to open. A Wayland session is not supported: its X server (XWayland) would show and take input
// from X programs alone, so neither capability counts there.
class X11SystemAccess final : public SystemAccess {
  public:
    bool hasScreenRecording() const override;
    bool hasAccessibility() const override;
    // False in a Wayland session (XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY set).
    bool desktopSupported() const override;
    void openScreenRecordingSettings() override {}
    void openAccessibilitySettings() override {}
    void requestAccessibility() override {}
    void requestScreenRecording() override {}
};

// The label and symbol of a permission row.
namespace PermissionText {
std::string label(bool granted);
std::string symbol(bool granted);
// What a row says where the desktop is not supported.
std::string unsupportedLabel();
}  // namespace PermissionText

// The state behind the panel's settings section: start at login and the two permissions. Main
// thread only; the truth lives in the system and is read again on refresh().
class AppSettingsController : public QObject {
    Q_OBJECT

  public:
    AppSettingsController(std::unique_ptr<LoginItem> loginItem,
                          std::unique_ptr<SystemAccess> system, QObject* parent = nullptr);

    bool loginAtStartup() const { return loginAtStartup_; }
    bool screenRecording() const { return screenRecording_; }
    bool accessibility() const { return accessibility_; }
    bool desktopSupported() const { return desktopSupported_; }
    const std::optional<std::string>& loginError() const { return loginError_; }

    void refresh();
    void setLoginAtStartup(bool enabled);
    void requestScreenRecording();
    void requestAccessibility();
    void openScreenRecordingSettings();
    void openAccessibilitySettings();

  signals:
    void changed();

  private:
    template <class T>
    void assign(T& field, T value);

    bool loginAtStartup_ = false;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    bool desktopSupported_ = true;
    std::optional<std::string> loginError_;
    std::unique_ptr<LoginItem> loginItem_;
    std::unique_ptr<SystemAccess> system_;
};

}  // namespace harrowlin::app
