/*
 * Checks that an exception thrown during queued event delivery reaches the application's installed
 * handler while the loop keeps running, and that closing the last window makes exec return 0.
 */
#include "host_test_support.h"

#include <QQuickView>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

namespace kelvra::host {
namespace {

TEST(ApplicationTest, ExceptionsEscapingEventDeliveryReachTheInstalledHandler)
{
    Application &application = testing::hostApplication();
    std::vector<std::string> caught;
    application.setUncaughtExceptionHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &exception) {
            caught.push_back(exception.what());
        }
    });
    QObject target;
    bool afterwards = false;
    QMetaObject::invokeMethod(
        &target, [] { throw std::runtime_error("boom in a handler"); }, Qt::QueuedConnection);
    // Queued after the throwing call, this one runs only if the loop went on past the exception.
    QMetaObject::invokeMethod(
        &target, [&] { afterwards = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(testing::runLoopUntil([&] { return afterwards; }));
    EXPECT_EQ(caught, std::vector<std::string> {"boom in a handler"});
    application.setUncaughtExceptionHandler(nullptr);
}

TEST(ApplicationTest, ClosingTheLastWindowEndsTheProgram)
{
    Application &application = testing::hostApplication();
    QQuickView view;
    view.show();
    QTimer::singleShot(0, &view, [&view] { view.close(); });
    QTimer guard;
    guard.setSingleShot(true);
    // If closing the window fails to end the loop, this exits with 7 after five seconds, so the
    // test fails instead of hanging.
    QObject::connect(&guard, &QTimer::timeout, &application, [] { QCoreApplication::exit(7); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

} // namespace
} // namespace kelvra::host
