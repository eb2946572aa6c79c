#pragma once

#include <QCoreApplication>
#include <QThread>
#include <cassert>

namespace harrowlin::app {

// Checks, in debug builds, that the caller runs on the main thread (the application object's),
// for the classes that are main thread only. Before there is an application object nothing is
// checked.
inline void assertMainThread() {
#ifndef NDEBUG
    const QCoreApplication* application = QCoreApplication::instance();
    assert(application == nullptr || QThread::currentThread() == application->thread());
#endif
}

}  // namespace harrowlin::app
