#pragma once

// The update area above the home screen: the verdict of the profiles answer's "update" member
// for this build, hidden when the user dismissed that available build, with its open and dismiss
// actions. Follows every change of the holder.

#include "features/appupdate/app_update.h"
#include "kelvra/system/preferences.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace kelvra::app {

class UpdateAreaModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString urgency READ urgency NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString url READ url NOTIFY changed)
    Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)
public:
    struct Inputs {
        int build = 0;
        std::shared_ptr<Preferences> preferences;
        std::function<void(const QUrl &)> openUrl;
    };

    explicit UpdateAreaModel(Inputs inputs, QObject *parent = nullptr);

    // The holder's new value.
    void setUpdateJson(const std::optional<nlohmann::ordered_json> &update);

    bool shown() const;
    // "none", "available" or "required".
    QString urgency() const;
    QString message() const;
    QString url() const;
    bool dismissible() const;

    Q_INVOKABLE void open();
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    std::optional<std::int64_t> dismissedBuild() const;

    Inputs inputs_;
    appupdate::AppUpdate update_;
};

} // namespace kelvra::app
