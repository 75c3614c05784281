// The window's frames while a new run starts over a tunnel an earlier run left up: the whole
// start-up as the host's entry call runs it, in a shown window, with a stand-in for the host's
// bridge that reports the running tunnel a moment after it was asked, as the tunnel service does.
// Each frame is read as it is shown (the texts the window shows) and the first ones are saved as
// PNGs (KELVRA_SCREENSHOT_DIR, adoption-<case>-<frame>.png). The idle home ("Not connected") must
// never be drawn over a running tunnel; without one it still comes.

#include "app/app_launch.h"
#include "core/preference_keys.h"
#include "kelvra/channels/messenger.h"
#include "kelvra/testing/http_fixture.h"
#include "kelvra/testing/temp_dir.h"
#include "morvane_vless/contract.h"
#include "support/fake_host.h"
#include "tests/support/local_launch.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>
#include <chrono>

using namespace std::chrono_literals;
using namespace kelvra::app;
using kelvra::testing::FixtureRequest;
using kelvra::testing::FixtureResponse;
using kelvra::testing::HttpFixture;
namespace contract = morvane_vless::contract;
namespace keys = kelvra::app::preference_keys;

namespace {

// What the window showed in one frame: the texts of its shown items.
struct Frame {
    QStringList texts;
    bool idle() const
    {
        return texts.contains(QStringLiteral("Not connected"))
            || texts.contains(QStringLiteral("Your traffic is leaving this device as usual."));
    }
    bool connected() const { return texts.contains(QStringLiteral("CONNECTED")); }
};

void collectShownTexts(const QQuickItem *item, QStringList &texts)
{
    if (item == nullptr || !item->isVisible() || item->opacity() <= 0) {
        return;
    }
    if (item->inherits("QQuickText")) {
        const QString text = item->property("text").toString();
        if (!text.isEmpty()) {
            texts << text;
        }
    }
    for (const QQuickItem *child : item->childItems()) {
        collectShownTexts(child, texts);
    }
}

// Records every frame the window shows and saves the first ones as pictures. With the basic
// render loop a frame is made and shown on this thread, so the items read at its swap are the
// ones it drew.
class FrameRecorder {
public:
    static constexpr int savedFrames = 12;

    FrameRecorder(QQuickView &view, QString prefix)
        : view_(view)
        , prefix_(std::move(prefix))
    {
        connection_ = QObject::connect(
            &view, &QQuickWindow::frameSwapped, &view, [this] { record(); }, Qt::DirectConnection);
    }
    ~FrameRecorder() { QObject::disconnect(connection_); }

    const std::vector<Frame> &frames() const { return frames_; }
    int unsavedPictures() const { return unsaved_; }

private:
    void record()
    {
        Frame frame;
        collectShownTexts(view_.contentItem(), frame.texts);
        frames_.push_back(frame);
        const QString directory = qEnvironmentVariable("KELVRA_SCREENSHOT_DIR");
        if (directory.isEmpty() || frames_.size() > savedFrames) {
            return;
        }
        // Saved after the frame: grabbing renders the scene once more, which must not happen
        // inside the swap's report.
        const QString file = QDir(directory).filePath(
            QStringLiteral("adoption-%1-%2.png").arg(prefix_).arg(frames_.size(), 2, 10, QLatin1Char('0')));
        ++unsaved_;
        QTimer::singleShot(0, &view_, [this, file] {
            QDir().mkpath(QFileInfo(file).path());
            view_.grabWindow().save(file);
            --unsaved_;
        });
    }

    QQuickView &view_;
    QString prefix_;
    QMetaObject::Connection connection_;
    std::vector<Frame> frames_;
    int unsaved_ = 0;
};

QString describe(const std::vector<Frame> &frames)
{
    QStringList lines;
    for (std::size_t i = 0; i < frames.size() && i < 20; ++i) {
        lines << QStringLiteral("frame %1: %2").arg(i + 1).arg(frames[i].texts.join(QStringLiteral(" | ")));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class AdoptionFramesTest : public QObject {
    Q_OBJECT

private slots:
    void theFirstFramesOverARunningTunnel_data()
    {
        QTest::addColumn<bool>("tunnelUp");
        QTest::newRow("tunnel-up") << true;
        QTest::newRow("no-tunnel") << false;
    }

    void theFirstFramesOverARunningTunnel()
    {
        QFETCH(bool, tunnelUp);
        HttpFixture backend([](const FixtureRequest &) { return FixtureResponse::json(404, "{}"); });
        kelvra::testing::TempDir dir;
        LaunchSettings settings = testing_support::localLaunchSettings(backend, dir.path());
        std::shared_ptr<kelvra::Preferences> preferences = kelvra::FilePreferences::open(dir.path() / "config");
        QVERIFY(preferences != nullptr);
        // What the earlier run stored when it connected, a minute and five seconds ago.
        preferences->setString(keys::lastProfileId, "nl-ams-1");
        preferences->setInt(keys::connectedSinceMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(
                (std::chrono::system_clock::now() - 65s).time_since_epoch())
                .count());
        settings.openPreferences = [&]() -> std::shared_ptr<kelvra::Preferences> { return preferences; };

        // The bridge answers at once; the tunnel's state (running or not) is reported a moment
        // later, once its configuration was loaded.
        kelvra::channels::Messenger messenger;
        testing_support::FakeHost host(messenger);
        QTimer report;
        report.setSingleShot(true);
        QObject::connect(&report, &QTimer::timeout, [&host, tunnelUp] {
            const auto state = tunnelUp ? contract::StateWord::connected : contract::StateWord::disconnected;
            host.pushEvent(contract::encodeStatusEvent({0, 0, 0, 0, 0, state}));
        });
        host.answers["initializeVless"] = [&report](const kelvra::channels::Value &) {
            report.start(200);
            return kelvra::channels::Reply::success();
        };

        // The window is shown before the UI layer starts, as the host does.
        auto view = std::make_unique<QQuickView>();
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(420, 760);
        FrameRecorder recorder(*view, QString::fromLatin1(QTest::currentDataTag()));
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));

        HostContext context;
        context.engine = view->engine();
        context.view = view.get();
        context.messenger = &messenger;
        context.setUncaughtExceptionHandler = [](auto) {};
        auto startup = launch(context, settings);

        const auto shown = [&recorder](bool (Frame::*what)() const) {
            const auto &frames = recorder.frames();
            return std::any_of(frames.begin(), frames.end(), [what](const Frame &frame) { return (frame.*what)(); });
        };
        if (tunnelUp) {
            QTRY_VERIFY2_WITH_TIMEOUT(shown(&Frame::connected), qPrintable(describe(recorder.frames())), 60000);
            QVERIFY2(!shown(&Frame::idle), qPrintable(describe(recorder.frames())));
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(shown(&Frame::idle), qPrintable(describe(recorder.frames())), 60000);
            QVERIFY2(!shown(&Frame::connected), qPrintable(describe(recorder.frames())));
        }
        // The pictures are saved before the window goes.
        QTRY_COMPARE(recorder.unsavedPictures(), 0);
        view.reset();
        startup.reset();
    }
};

int main(int argc, char **argv)
{
    // Frames are made and shown on the thread that reads them.
    qputenv("QSG_RENDER_LOOP", "basic");
    QGuiApplication application(argc, argv);
    AdoptionFramesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "adoption_frames_test.moc"
