// The shell's screens that start slow work, built by the shell's own factory, are left while
// that work runs: their state (and the factory) is destroyed, then the work ends. Nothing may touch the freed screen or
// what it held; the sanitizer build turns any such read into a failure.

#include "app/shell_screens.h"
#include "features/privateserver/add_private_server_view_model.h"
#include "features/vpn/presentation/privacy_check_view_model.h"
#include "features/vpn/tests/fake_home_controller.h"
#include "kelvra/async/task.h"
#include "kelvra/testing/manual_clock.h"

#include <QTest>
#include <memory>

using namespace std::chrono_literals;
using namespace kelvra;
using kelvra::testing::ManualClock;

namespace {

constexpr auto slow = 300ms;

// Drives the clock past the slow work and lets every resumed step run.
void finishTheSlowWork(ManualClock &clock)
{
    for (int step = 0; step < 4; ++step) {
        clock.advance(slow);
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

// A trace page that answers after `slow`, recording each address asked for.
support::EgressCheck::Fetch slowTrace(ManualClock &clock, std::shared_ptr<QStringList> asked)
{
    return [&clock, asked](QUrl url) -> QCoro::Task<std::string> {
        co_await async::sleepFor(clock, slow);
        *asked << url.host();
        co_return std::string("ip=198.51.100.7\nloc=NL\n");
    };
}

// A redeem that answers after `slow`. A coroutine of its own, not a capturing coroutine lambda:
// the lambda goes with the screen that holds it.
QCoro::Task<privateserver::PrivateAddOutcome> slowRedeem(
    ManualClock &clock, std::shared_ptr<std::vector<std::string>> added, std::string code)
{
    co_await async::sleepFor(clock, slow);
    added->push_back(std::move(code));
    co_return privateserver::PrivateAddOutcome {privateserver::PrivateAddResult::invalid, std::nullopt};
}

struct ShellHarness {
    ManualClock clock;
    vpn::testing::FakeHomeController controller;
    std::shared_ptr<QStringList> asked = std::make_shared<QStringList>();
    std::shared_ptr<std::vector<std::string>> added = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<app::ShellScreens> screens;

    ShellHarness()
    {
        app::ScreenServices services;
        services.egressFetch = slowTrace(clock, asked);
        services.egressIpv4 = QUrl(QStringLiteral("https://v4.test/cdn-cgi/trace"));
        services.egressIpv6 = QUrl(QStringLiteral("https://v6.test/cdn-cgi/trace"));
        services.addPrivateServer
            = [this](std::string code, std::string) { return slowRedeem(clock, added, std::move(code)); };
        screens = std::make_unique<app::ShellScreens>(
            controller, std::vector<vpn::TransportProfile> {}, nullptr, std::move(services), clock, clock, 320.0);
    }
};

} // namespace

class ScreensLeftMidRunTest : public QObject {
    Q_OBJECT

private slots:
    void privacyCheckLeftWhileItRuns()
    {
        ShellHarness h;
        auto owner = std::make_unique<QObject>();
        auto *model = qobject_cast<vpn::PrivacyCheckViewModel *>(h.screens->newPrivacyCheck(owner.get()));
        QVERIFY(model != nullptr);
        model->run();
        QVERIFY(model->running());
        owner.reset();
        h.screens.reset();
        finishTheSlowWork(h.clock);
        // The run went on with what it holds, never with the page's freed state.
        QCOMPARE(*h.asked, QStringList({"v4.test", "v6.test"}));
    }

    void addPrivateServerLeftWhileTheCodeIsRedeemed()
    {
        ShellHarness h;
        auto owner = std::make_unique<QObject>();
        auto *model
            = qobject_cast<privateserver::AddPrivateServerViewModel *>(h.screens->newAddPrivateServer(owner.get()));
        QVERIFY(model != nullptr);
        model->setCode(QStringLiteral("KLV-AAAA-BBBB-CCCC"));
        model->continueToConfirm();
        model->submit();
        owner.reset();
        h.screens.reset();
        finishTheSlowWork(h.clock);
        QCOMPARE(*h.added, std::vector<std::string> {"KLV-AAAA-BBBB-CCCC"});
    }
};

QTEST_MAIN(ScreensLeftMidRunTest)
#include "screens_left_mid_run_test.moc"
