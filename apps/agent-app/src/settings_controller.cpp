/*
 * Holds the app's settings state: whether it starts at login, through an XDG autostart desktop
 * entry, and whether the X11 display offers the extensions used for capture and input.
 * AppSettingsController owns a LoginItem and a SystemAccess and reads every value on construction
 * and on refresh. It emits changed only when a value differs. Setting login at startup writes or
 * removes the entry, records any error text, and then reads the entry back. PermissionText maps a
 * granted flag to a label and to a symbol name that PanelStyle::paintSymbol draws.
 */
#include "harrowlin/app/settings_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "harrowlin/app/main_thread.h"
#include "harrowlin/core/posix_file.h"
#include "harrowlin/core/user_environment.h"
#include "harrowlin/x11/x11_extension_probe.h"

namespace harrowlin::app {
namespace {

// readlink adds no terminator, so the returned length bounds the string. When readlink fails, the
// plain program name is used instead.
std::string runningExecutable() {
    std::array<char, 4096> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return length > 0 ? std::string(path.data(), static_cast<std::size_t>(length))
                      : std::string("harrowlin-agent-app");
}

// The program as an Exec value of a desktop entry: quoted, with the characters that the quotes do
// not protect escaped, and "%" doubled so that it is not read as a field code.
std::string execValue(const std::string& program) {
    // For /opt/my$app 50% the value becomes "/opt/my\$app 50%%".
    std::string value = "\"";
    for (const char ch : program) {
        if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') value += '\\';
        if (ch == '%') value += '%';
        value += ch;
    }
    return value + "\"";
}

// Creates the directory and its missing parents.
void makeDirectories(const std::string& path) {
    // Starts after the leading slash so the root is never made, then makes each prefix in turn and
    // finally the whole path. For /home/u/.config/autostart it makes /home, /home/u,
    // /home/u/.config and then the full path. A directory that already exists is not an error.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            throw agent::systemError("mkdir", prefix);
        if (slash == std::string::npos) return;
    }
}

// The text without the spaces around it, as desktop entries allow around "=".
std::string_view trimmed(std::string_view text) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    while (text.ends_with(' ')) text.remove_suffix(1);
    return text;
}

}  // namespace

// An empty executable means the one running now.
AutostartLoginItem::AutostartLoginItem(std::string executable)
    : executable_(executable.empty() ? runningExecutable() : std::move(executable)) {}

std::string AutostartLoginItem::entryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset, as desktops treat it.
    const std::string base = config != nullptr && config[0] == '/'
                                 ? std::string(config)
                                 : agent::homeDirectory() + "/.config";
    // With XDG_CONFIG_HOME unset and home at /home/u, this gives
    // /home/u/.config/autostart/harrowlin-agent-app.desktop.
    return base + "/autostart/harrowlin-agent-app.desktop";
}

bool AutostartLoginItem::isEnabled() const {
    // Opened without blocking and read only when a regular file: the path is the user's to fill.
    const agent::UniqueFd fd(::open(entryPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // A missing entry, or one that is not a regular file, counts as disabled.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t count;
    // Reading stops once 64 KiB is held, so the text can run up to one buffer past that.
    while (text.size() < 64 * 1024 && (count = ::read(fd.get(), buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<std::size_t>(count));
    // Hidden=true in the entry's main group turns it off, and so does GNOME's own switch,
    // X-GNOME-Autostart-enabled=false, which its settings write instead of removing the entry.
    bool inMainGroup = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // A group header switches the state, so keys in any other group are ignored.
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    // An existing entry with neither switch counts as enabled, whatever else it holds.
    return true;
}

void AutostartLoginItem::enable() {
    const std::string path = entryPath();
    // Makes the autostart directory before the write.
    makeDirectories(path.substr(0, path.rfind('/')));
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Harrowlin 에이전트\n"
        "Exec=" +
        execValue(executable_) +
        "\n"
        "Icon=harrowlin-agent-app\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    // Replaces any existing entry whole, including one switched off with Hidden=true, so isEnabled
    // reads true afterwards.
    agent::writeFileAtomically(
        path, {reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()}, 0644);
}

void AutostartLoginItem::disable() {
    const std::string path = entryPath();
    // An entry that is already gone counts as disabled.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw agent::systemError("unlink", path);
}

bool X11SystemAccess::hasScreenRecording() const {
    // Both checks require an X11 session. Capture additionally needs MIT-SHM on the display, and
    // input needs XTEST.
    return desktopSupported() && agent::x11::displayHasExtension("MIT-SHM");
}

bool X11SystemAccess::hasAccessibility() const {
    return desktopSupported() && agent::x11::displayHasExtension("XTEST");
}

bool X11SystemAccess::desktopSupported() const {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Wayland is assumed when XDG_SESSION_TYPE is exactly wayland or WAYLAND_DISPLAY is set and
    // non-empty. With both unset, the desktop counts as supported.
    return !(type != nullptr && std::string_view(type) == "wayland") &&
           !(wayland != nullptr && *wayland != '\0');
}

namespace PermissionText {

std::string label(bool granted) {
    return granted ? "허용됨" : "권한 필요";
}

std::string symbol(bool granted) {
    // paintSymbol draws both names: a filled disc with a check, and a filled warning triangle.
    return granted ? "checkmark.circle.fill" : "exclamationmark.triangle.fill";
}

std::string unsupportedLabel() {
    return "지원하지 않는 데스크톱";
}

}  // namespace PermissionText

AppSettingsController::AppSettingsController(std::unique_ptr<LoginItem> loginItem,
                                             std::unique_ptr<SystemAccess> system, QObject* parent)
    : QObject(parent), loginItem_(std::move(loginItem)), system_(std::move(system)) {
    // Reads every value at once. Any changed signal emitted here fires before a caller could have
    // connected.
    refresh();
}

template <class T>
void AppSettingsController::assign(T& field, T value) {
    // Equal values emit nothing, so one refresh emits changed once for each field that moved, at
    // most four times.
    if (field == value) return;
    field = std::move(value);
    emit changed();
}

void AppSettingsController::refresh() {
    assertMainThread();
    assign(loginAtStartup_, loginItem_->isEnabled());
    assign(screenRecording_, system_->hasScreenRecording());
    assign(accessibility_, system_->hasAccessibility());
    assign(desktopSupported_, system_->desktopSupported());
}

void AppSettingsController::setLoginAtStartup(bool enabled) {
    assertMainThread();
    try {
        if (enabled) {
            loginItem_->enable();
        } else {
            loginItem_->disable();
        }
        // A success clears any earlier error.
        assign(loginError_, std::optional<std::string>());
    } catch (const std::exception& error) {
        assign(loginError_, std::optional<std::string>(error.what()));
    }
    // Read back in both cases, so the switch shows the entry's real state even after enable or
    // disable threw.
    assign(loginAtStartup_, loginItem_->isEnabled());
}

void AppSettingsController::requestScreenRecording() {
    system_->requestScreenRecording();
    // Re-reads every value, so any change the request made shows at once.
    refresh();
}

void AppSettingsController::requestAccessibility() {
    system_->requestAccessibility();
    refresh();
}

void AppSettingsController::openScreenRecordingSettings() {
    system_->openScreenRecordingSettings();
}

void AppSettingsController::openAccessibilitySettings() {
    system_->openAccessibilitySettings();
}

}  // namespace harrowlin::app
