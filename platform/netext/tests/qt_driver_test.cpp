// The Qt adapter: answers and notifications of the tunnel service arrive on the Qt main loop,
// driven by a socket notifier, with no polling by the caller.

#include "kelvra/netext/qt_client_driver.h"
#include "service_harness.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

using namespace kelvra::netext;
using namespace kelvra::netext::testing;

// QTEST_MAIN below supplies the application object whose event loop the QTRY macros spin.
class QtDriverTest : public QObject {
    Q_OBJECT

private slots:
    void answersAndNotificationsArriveOnTheMainLoop()
    {
        // The service in the harness hands its socket to a group, which needs root.
        if (!kelvra::testing::runningAsRoot()) {
            QSKIP("needs root: the service hands its socket to a group");
        }
        QVERIFY(enterOwnNetworkNamespace());
        ServiceHarness harness;
        QObject context;
        NetextClient client(harness.socketPath().string(), qtExecutor(&context));
        // The driver lets the Qt loop read the client's socket, and qtExecutor bound to context
        // runs the callbacks there.
        QtClientDriver driver(client);
        QVERIFY(client.connect());

        QThread *mainThread = QThread::currentThread();
        int changes = 0;
        bool changeOnMain = true;
        client.addConfigurationObserver([&] {
            ++changes;
            changeOnMain = changeOnMain && QThread::currentThread() == mainThread;
        });
        std::optional<TunnelConfiguration> saved;
        bool saveOnMain = false;
        client.saveConfiguration(
            testConfiguration("normal"), [&](std::optional<Error> error, std::optional<TunnelConfiguration> c) {
                QVERIFY(!error);
                saved = std::move(c);
                saveOnMain = QThread::currentThread() == mainThread;
            });
        // QTRY_VERIFY spins the event loop until the condition holds or a timeout passes; the save
        // must also notify the observer exactly once.
        QTRY_VERIFY(saved.has_value());
        QTRY_COMPARE(changes, 1);
        QVERIFY(saveOnMain);
        QVERIFY(changeOnMain);
        QCOMPARE(client.status(saved->identifier), VpnStatus::disconnected);

        // A request sent from another thread is answered on the main loop too.
        bool otherOnMain = false;
        bool answered = false;
        std::thread worker([&] {
            client.loadAllConfigurations([&](std::optional<Error>, std::vector<TunnelConfiguration> list) {
                otherOnMain = QThread::currentThread() == mainThread && list.size() == 1;
                answered = true;
            });
        });
        // The worker is joined before waiting, so its answer has to come through the main loop;
        // the list holds the one saved configuration.
        worker.join();
        QTRY_VERIFY(answered);
        QVERIFY(otherOnMain);
    }
};

QTEST_MAIN(QtDriverTest)
#include "qt_driver_test.moc"
