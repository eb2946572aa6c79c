#pragma once

#include <sys/types.h>

#include <string>

#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::testing {

// A private D-Bus session bus with a Secret Service on it: dbus-daemon and gnome-keyring-daemon,
// started by the constructor (which returns once the service owns its name, its login keyring
// made and unlocked with the password) and stopped and reaped by the destructor. The keyring files
// live in a temporary directory of the object's own, so nothing touches the user's keyring.
//
// Construct it on a thread that lives as long as the object: the daemons are also told to end
// when the thread that started them dies, so a crashed test leaves nothing behind.
class SecretServiceSession {
  public:
    explicit SecretServiceSession(const std::string& password = "harrowlin-test-keyring");
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // A directory for the session's processes: their HOME and XDG directories.
    const std::string& directory() const { return directory_.path(); }

  private:
    void stop(pid_t& pid);

    TemporaryDirectory directory_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

}  // namespace harrowlin::testing
