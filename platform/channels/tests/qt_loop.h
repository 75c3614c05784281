#pragma once

// The channel tests' one application object, and the shared loop helpers.

#include "kelvra/testing/qt_loop.h"

#include <QCoreApplication>

namespace kelvra::channels::testing {

inline QCoreApplication &qtApplication()
{
    static int argc = 1;
    static char name[] = "channels_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

using kelvra::testing::drainLoop;
using kelvra::testing::runLoopUntil;

} // namespace kelvra::channels::testing
