#pragma once

// The settings screen's state: the entry points to the secondary features, the privacy links,
// the ad privacy row (shown only when the consent service says options are required), and the
// hidden door to the diagnostics screen behind the fifth tap on the version line.

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kelvra::settings {

class SettingsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString footer READ footer CONSTANT)
    Q_PROPERTY(bool privacyOptionsShown READ privacyOptionsShown NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString notificationsLine READ notificationsLine CONSTANT)
public:
    static constexpr int diagnosticsTaps = 5;

    struct Inputs {
        std::function<void()> onEnterCode;
        std::function<void()> onImportLink;
        std::function<void()> onShareMyInternet;
        std::function<void()> onPrivacyCheck;
        std::function<void()> onOpenDiagnostics;
        std::function<void(const QUrl &)> openUrl;
        QUrl privacyPolicyUrl;
        QUrl termsOfServiceUrl;
        std::function<QCoro::Task<bool>()> isPrivacyOptionsRequired;
        std::function<QCoro::Task<>()> showPrivacyOptions;
        std::string version;
    };

    // Asks at once whether privacy options are required.
    explicit SettingsViewModel(Inputs inputs, QObject *parent = nullptr);
    ~SettingsViewModel() override;

    QString footer() const;
    bool privacyOptionsShown() const { return privacyOptionsRequired_.value_or(false); }
    bool busy() const { return busy_; }
    QString notificationsLine() const;
    int tapCount() const { return taps_; }

    Q_INVOKABLE void enterCode();
    Q_INVOKABLE void importLink();
    Q_INVOKABLE void shareMyInternet();
    Q_INVOKABLE void privacyCheck();
    Q_INVOKABLE void openPrivacyPolicy();
    Q_INVOKABLE void openTermsOfService();
    Q_INVOKABLE void showPrivacyOptions();
    Q_INVOKABLE void tapVersion();

signals:
    void changed();

private:
    QCoro::Task<> askPrivacyOptions();
    QCoro::Task<> privacyOptionsStep();

    Inputs inputs_;
    std::optional<bool> privacyOptionsRequired_;
    bool busy_ = false;
    int taps_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kelvra::settings
