#pragma once

// This device's one sharing state: whether it lends its connection (provider) or not
// (consumer), whether it may start, and how many people use it. Start and stop go to the backend
// and to the host's sharing mode; a refresh brings the state in line with the backend.
//
// A stop the backend did not confirm is remembered in the preferences and retried by the next
// refresh, which then never starts sharing again on its own; a refresh never starts sharing while
// this device is itself connected through the VPN; a refresh answer asked for before a start or
// stop finished is dropped.

#include "features/sharing/sharing_api.h"
#include "features/sharing/sharing_engine.h"
#include "kelvra/system/preferences.h"

#include <QObject>
#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace kelvra::sharing {

class SharingController : public QObject {
    Q_OBJECT
public:
    // The api, the engine and the preferences must outlive the controller.
    SharingController(SharingApi &api, SharingEngine &engine, Preferences &preferences, QObject *parent = nullptr);

    const SharingState &state() const { return state_; }
    // A start or stop is running.
    bool busy() const { return busy_; }
    // The result of the last start that did not succeed; cleared when a start begins.
    std::optional<SharingResult> lastResult() const { return lastResult_; }
    // The text for lastResult; nothing when there is none.
    std::optional<std::string> problem() const;

    QCoro::Task<> refresh();
    // False at once while busy or blocked.
    QCoro::Task<bool> start(std::string region);
    // Ignored while busy. A failure of the host's stop reaches the caller.
    QCoro::Task<> stop();
    void setConnectedAsConsumer(bool connected);

signals:
    void changed();

private:
    void setState(SharingState state);
    bool stopPending() const;
    void rememberStop(bool confirmed);
    // Asks the backend to drop this device's assignment; remembers it when not confirmed.
    QCoro::Task<> dropAssignment();
    void beginAction();
    void endAction();

    SharingApi &api_;
    SharingEngine &engine_;
    Preferences &preferences_;
    SharingState state_;
    bool busy_ = false;
    std::optional<SharingResult> lastResult_;
    // Moves when a start or stop begins and when it ends: a refresh answer asked for in another
    // epoch is stale.
    std::uint64_t actionEpoch_ = 0;
};

// The text shown for a start that did not succeed; nothing for ok.
std::optional<std::string> problemText(SharingResult result);

} // namespace kelvra::sharing
