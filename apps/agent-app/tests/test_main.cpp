// The suite's entry: one Qt application for every test, on the offscreen platform unless the
// environment names another.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "harrowlin/testing/temporary_directory.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt's runtime directory is one of the suite's own, not a shared one under /tmp.
    const harrowlin::testing::TemporaryDirectory runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 0);
    QApplication application(argc, argv);
    Q_INIT_RESOURCE(resources);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
