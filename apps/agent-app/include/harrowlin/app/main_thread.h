#pragma once

#include <QCoreApplication>
#include <QThread>
#include <boost/assert/source_location.hpp>

#include "harrowlin/net/thread_check.h"

namespace harrowlin::app {

// Checks, where thread checks are built in, that the caller runs on the main thread (the
// application object's), for the classes that are main thread only. Before there is an application
// object nothing is checked.
inline void assertMainThread(const boost::source_location& where = BOOST_CURRENT_LOCATION) {
#ifdef HARROWLIN_THREAD_CHECKS
    const QCoreApplication* application = QCoreApplication::instance();
    checkThread(application == nullptr || QThread::currentThread() == application->thread(),
                "main thread", where);
#else
    (void)where;
#endif
}

}  // namespace harrowlin::app
