#pragma once

// The home screen's state for its view: reads the controller, keeps the tap's hold, the
// connection clock's ticker and the connecting narration, and calls only toggle.

#include "features/vpn/presentation/home_controller.h"
#include "features/vpn/presentation/home_texts.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <memory>

namespace kelvra::vpn {

class HomeViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString controlLabel READ controlLabel NOTIFY changed)
    Q_PROPERTY(QString secondLine READ secondLine NOTIFY changed)
    Q_PROPERTY(QString pill READ pill NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    Q_PROPERTY(QString failedAction READ failedAction NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString locationLabel READ locationLabel NOTIFY changed)
    Q_PROPERTY(QString flag READ flag NOTIFY changed)
    Q_PROPERTY(bool locationEnabled READ locationEnabled NOTIFY changed)
    Q_PROPERTY(QString clock READ clock NOTIFY changed)
    Q_PROPERTY(QString downSpeed READ downSpeed NOTIFY changed)
    Q_PROPERTY(QString upSpeed READ upSpeed NOTIFY changed)
    Q_PROPERTY(bool connectingShown READ connectingShown NOTIFY changed)
    Q_PROPERTY(QString stagePill READ stagePill NOTIFY changed)
    Q_PROPERTY(QString stageExplanation READ stageExplanation NOTIFY changed)
    // Every stage's explanation, so the view can keep room for the longest.
    Q_PROPERTY(QStringList stageExplanations READ stageExplanations NOTIFY changed)
    Q_PROPERTY(bool stopOffered READ stopOffered NOTIFY changed)
    Q_PROPERTY(QString approvalTitle READ approvalTitle CONSTANT)
    Q_PROPERTY(QString approvalText READ approvalText CONSTANT)
    Q_PROPERTY(QString approvalCommand READ approvalCommand CONSTANT)
public:
    struct Inputs {
        HomeController &controller;
        std::vector<TransportProfile> profiles;
        std::function<void()> onOpenServerList;
        std::function<void()> onOpenSettings;
        // Whether the user may connect (the disclosure); empty: always.
        std::function<QCoro::Task<bool>()> beforeConnect;
        // The desktop's URL opener and the tunnel service's help page, which the approval help
        // and a failure to reach the service open.
        std::function<void(const QUrl &)> openUrl;
        QUrl tunnelServiceHelpUrl;
        // The group the running tunnel service lets in, read once per refusal without holding up
        // the window (the compiled-in one is named until it answers); empty or nothing: the
        // compiled-in one.
        std::function<QCoro::Task<std::optional<home::ServiceGroup>>()> tunnelServiceGroup = {};
        const Clock &clock;
        TimerSource &timers;
    };

    explicit HomeViewModel(Inputs inputs, QObject *parent = nullptr);
    ~HomeViewModel() override;

    void setProfiles(std::vector<TransportProfile> profiles);

    // The tap handler of every connect, retry and disconnect control; an error of the toggle
    // is passed on.
    QCoro::Task<> runTap();

    Q_INVOKABLE void tap();
    Q_INVOKABLE void tapConnectControl();
    Q_INVOKABLE void openServerList();
    Q_INVOKABLE void tapLocation();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void openTunnelServiceHelp();
    // The failed body's main button: the tunnel service's help when the service could not be
    // reached, else the server list.
    Q_INVOKABLE void runFailedAction();

    QString phase() const;
    QString body() const;
    QString controlLabel() const { return words().controlLabel; }
    QString secondLine() const { return words().secondLine; }
    QString pill() const;
    QString explanation() const;
    QString failedAction() const;
    bool busy() const { return words().busy || holding_; }
    QString locationLabel() const { return home::locationLabel(profile()); }
    QString flag() const { return home::flagFor(profile()); }
    bool locationEnabled() const { return connection_.phase == HomePhase::disconnected; }
    QString clock() const;
    QString downSpeed() const { return home::speedText(connection_.downBytesPerSecond); }
    QString upSpeed() const { return home::speedText(connection_.upBytesPerSecond); }
    bool connectingShown() const;
    QString stagePill() const;
    QString stageExplanation() const;
    QStringList stageExplanations() const;
    bool stopOffered() const { return stopOffered_ && connection_.phase == HomePhase::connected; }
    static QString approvalTitle();
    static QString approvalText();
    static QString approvalCommand();

signals:
    void changed();

private:
    void onControllerChanged();
    QCoro::Task<> readServiceGroup(std::uint64_t refusal);
    void refresh();
    bool holdRuns() const;
    home::IdleWords words() const;
    std::optional<home::FailureWords> serviceWords() const;
    std::optional<TransportProfile> profile() const;

    HomeController &controller_;
    std::vector<TransportProfile> profiles_;
    std::function<void()> onOpenServerList_;
    std::function<void()> onOpenSettings_;
    std::function<QCoro::Task<bool>()> beforeConnect_;
    std::function<void(const QUrl &)> openUrl_;
    QUrl tunnelServiceHelpUrl_;
    std::function<QCoro::Task<std::optional<home::ServiceGroup>>()> tunnelServiceGroup_;
    // Read when the service refused this user: the group it lets in.
    std::optional<home::ServiceGroup> serviceGroup_;
    // Counts the starts and ends of refusals: a read answers only the refusal it was started for.
    std::uint64_t refusalChanges_ = 0;
    const Clock &clock_;
    TimerSource &timers_;

    HomeConnection connection_;
    bool holding_ = false;
    std::optional<Clock::MonotonicTime> holdUntil_;
    std::unique_ptr<TimerSource::Timer> holdTimer_;
    std::unique_ptr<TimerSource::Timer> ticker_;

    bool screenWasShown_ = false;
    std::size_t stage_ = 0;
    bool stopOffered_ = false;
    std::unique_ptr<TimerSource::Timer> stageTimer_;
    std::unique_ptr<TimerSource::Timer> stopOfferTimer_;
};

} // namespace kelvra::vpn
