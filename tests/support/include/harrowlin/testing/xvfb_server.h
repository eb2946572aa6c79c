#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlin::testing {

// A private X server for one test suite: Xvfb on a display number it picks itself, with RandR,
// MIT-SHM, XFIXES, DAMAGE and XTEST, started by the constructor (which returns once the server
// accepts connections) and stopped and reaped by the destructor. The server does not reset when
// its last client leaves, so what a test sets up stays until the fixture ends.
//
// Construct it on a thread that lives as long as the object (the test's main thread): the server
// is also told to end when the thread that started it dies, so a crashed test leaves nothing
// behind.
class XvfbServer {
  public:
    // Without randr the server offers no RandR at all, as some servers do.
    explicit XvfbServer(int width = 1920, int height = 1080, bool randr = true);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", for xcb_connect or DISPLAY.
    const std::string& displayName() const { return displayName_; }
    pid_t pid() const { return pid_; }

    // RandR set-up, each through a connection of its own that is closed before returning.
    //
    // Adds (or replaces) the monitor of that name at x, y in root pixels. outputs are output
    // names ("screen" is Xvfb's only one); none makes a virtual monitor. A monitor that takes an
    // output replaces the server's automatic monitor of it.
    void addMonitor(std::string_view name, int x, int y, int width, int height,
                    const std::vector<std::string>& outputs = {}) const;
    // Removes the monitor of that name.
    void deleteMonitor(std::string_view name) const;
    // Makes the named output the primary one; an empty name clears it.
    void setPrimaryOutput(std::string_view output) const;
    // Switches the output off (its CRTC without a mode): the server then has no active monitor.
    void disableOutput(std::string_view output) const;
    // Sets the output's EDID property.
    void setOutputEdid(std::string_view output, const std::vector<std::uint8_t>& edid) const;

    // A 128-byte EDID base block whose product name descriptor holds name (at most 13 characters).
    static std::vector<std::uint8_t> edidWithProductName(std::string_view name);

  private:
    std::string displayName_;
    pid_t pid_ = -1;
};

}  // namespace harrowlin::testing
