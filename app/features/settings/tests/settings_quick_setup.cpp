// The settings screen's Quick tests: a fixture type that owns the screen's state and records
// every door it opens.

#include "core/theme/kelvra_theme.h"
#include "features/settings/settings_view_model.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <stdexcept>

namespace kelvra::settings::testing {

class SettingsFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList opened MEMBER opened_ NOTIFY observed)
    Q_PROPERTY(int privacyFormsShown MEMBER privacyFormsShown_ NOTIFY observed)
    // "yes", "no" or "fails": the consent service's answer to whether options are required.
    Q_PROPERTY(QString optionsRequired MEMBER optionsRequired_)
    Q_PROPERTY(bool holdAnswers MEMBER holdAnswers_)
public:
    using QObject::QObject;

    // A fresh screen state, as when the settings screen is opened.
    Q_INVOKABLE QObject *newModel()
    {
        // Each door appends its name to opened_ and emits observed. enterCode and importLink both
        // record "addPrivateServer".
        const auto door = [this](const char *name) {
            return [this, name] { opened_ << QString::fromLatin1(name), emit observed(); };
        };
        // A new call replaces model_, which destroys the previous model.
        model_ = std::make_unique<SettingsViewModel>(SettingsViewModel::Inputs {
            .onEnterCode = door("addPrivateServer"),
            .onImportLink = door("addPrivateServer"),
            .onShareMyInternet = door("sharing"),
            .onPrivacyCheck = door("privacyCheck"),
            .onOpenDiagnostics = door("diagnostics"),
            .openUrl = [this](const QUrl &url) { opened_ << url.toString(), emit observed(); },
            .privacyPolicyUrl = QUrl(QStringLiteral("https://privacy.example/")),
            .termsOfServiceUrl = QUrl(QStringLiteral("https://terms.example/")),
            .isPrivacyOptionsRequired = [this]() -> QCoro::Task<bool> {
                // With holdAnswers set, the answer waits for release(), so tests can see the state
                // before options are known.
                if (holdAnswers_) {
                    co_await qCoro(this, &SettingsFixture::released);
                }
                // "fails" makes the task throw instead of answering.
                if (optionsRequired_ == QLatin1String("fails")) {
                    throw std::runtime_error("no consent service");
                }
                co_return optionsRequired_ == QLatin1String("yes");
            },
            .showPrivacyOptions = [this]() -> QCoro::Task<> {
                // Counted and announced before waiting; after release the form always ends with an
                // exception, so tests see the model's handling of a failing form.
                ++privacyFormsShown_;
                emit observed();
                co_await qCoro(this, &SettingsFixture::released);
                throw std::runtime_error("form closed with an error");
            },
            .version = "1.0.12",
        });
        return model_.get();
    }
    // Resumes everything waiting on released at once: held answers and open forms alike.
    Q_INVOKABLE void release() { emit released(); }

signals:
    void observed();
    void released();

private:
    std::unique_ptr<SettingsViewModel> model_;
    QStringList opened_;
    int privacyFormsShown_ = 0;
    // Defaults to "no": options are not required unless a test says otherwise.
    QString optionsRequired_ = QStringLiteral("no");
    bool holdAnswers_ = false;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *)
    {
        // Makes the fixture creatable from QML tests under the Kelvra.Testing 1.0 import.
        qmlRegisterType<SettingsFixture>("Kelvra.Testing", 1, 0, "SettingsFixture");
        app::theme::KelvraTheme::registerQmlTypes();
    }
};

} // namespace kelvra::settings::testing

// Runs the QML test cases under the name settings_screen, with Setup registering types once each
// QML engine is ready.
QUICK_TEST_MAIN_WITH_SETUP(settings_screen, kelvra::settings::testing::Setup)

#include "settings_quick_setup.moc"
