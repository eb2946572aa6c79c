// The entry of the suite that needs the Secret Service: one private session bus and keyring for
// the process (a process keeps one session-bus connection), and one offscreen Qt application.
//
// HARROWLIN_KEYRING_CHILD set to "absent" runs the tests asked for with no Secret Service at all.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "harrowlin/testing/secret_service_session.h"
#include "harrowlin/testing/temporary_directory.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt's runtime directory is one of the suite's own, not a shared one under /tmp.
    const harrowlin::testing::TemporaryDirectory runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 0);
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<harrowlin::testing::SecretServiceSession> session;
    std::unique_ptr<harrowlin::testing::TemporaryDirectory> nowhere;
    const char* child = std::getenv("HARROWLIN_KEYRING_CHILD");
    if (!GTEST_FLAG_GET(list_tests)) {
        if (child != nullptr && std::string(child) == "absent") {
            nowhere = std::make_unique<harrowlin::testing::TemporaryDirectory>();
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (*nowhere / "no-bus")).c_str(), 1);
        } else {
            session = std::make_unique<harrowlin::testing::SecretServiceSession>();
            ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
        }
    }
    int result;
    {
        QApplication application(argc, argv);
        Q_INIT_RESOURCE(resources);
        result = RUN_ALL_TESTS();
    }
    // Let go of the bus before it goes, so that its end is not taken for the session's end.
    secret_service_disconnect();
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    return result;
}
