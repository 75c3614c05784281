// The update banner's Quick tests: the real update area over in-memory preferences, fed the
// profiles answer's "update" member as JSON text.

#include "app/update_area_model.h"
#include "core/theme/kelvra_theme.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <memory>

namespace kelvra::app::testing {

// Gives QML the real area under test, plus what it did outside itself: the last URL it asked to
// open and the dismissed build written to its preferences.
class UpdateFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *area READ area CONSTANT)
    Q_PROPERTY(QString openedUrl MEMBER openedUrl_ NOTIFY observed)
    Q_PROPERTY(int dismissedBuild READ dismissedBuild NOTIFY observed)
public:
    explicit UpdateFixture(QObject *parent = nullptr)
        : QObject(parent)
    {
        // The area judges answers as build 40. Its openUrl records the URL instead of launching
        // anything.
        area_ = std::make_unique<UpdateAreaModel>(UpdateAreaModel::Inputs {
            .build = 40,
            .preferences = preferences_,
            .openUrl = [this](const QUrl &url) { openedUrl_ = url.toString(), emit observed(); },
        });
        // Forwarding changed into observed makes QML re-read dismissedBuild after a dismiss writes
        // the preference.
        connect(area_.get(), &UpdateAreaModel::changed, this, &UpdateFixture::observed);
    }

    QObject *area() const { return area_.get(); }
    int dismissedBuild() const
    {
        // -1 stands for no dismissed build, so QML always compares against a number.
        return static_cast<int>(preferences_->getInt("kelvra.update.dismissed_build").value_or(-1));
    }

    // JSON text of the "update" member; empty for an answer without one.
    Q_INVOKABLE void setUpdate(const QString &json)
    {
        // Empty text stands for an answer without the member and becomes nullopt; other text is
        // parsed, and malformed JSON throws from parse.
        if (json.isEmpty()) {
            area_->setUpdateJson(std::nullopt);
            return;
        }
        area_->setUpdateJson(nlohmann::ordered_json::parse(json.toStdString()));
    }

signals:
    void observed();

private:
    // The fixture and the area share this in-memory store, so the fixture sees what dismiss
    // writes.
    std::shared_ptr<Preferences> preferences_ = std::make_shared<MemoryPreferences>();
    std::unique_ptr<UpdateAreaModel> area_;
    QString openedUrl_;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *)
    {
        // Runs once the engine exists, before the test QML files load, so their imports resolve.
        qmlRegisterType<UpdateFixture>("Kelvra.Testing", 1, 0, "UpdateFixture");
        theme::KelvraTheme::registerQmlTypes();
    }
};

} // namespace kelvra::app::testing

QUICK_TEST_MAIN_WITH_SETUP(update_banner, kelvra::app::testing::Setup)

#include "update_banner_quick_setup.moc"
