#pragma once

// The one-time VPN disclosure: a sheet that must be accepted before the first connection. The
// view shows the sheet while `open` holds and answers through accept() or decline().

#include "kelvra/async/task.h"
#include "kelvra/system/preferences.h"

#include <QObject>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kelvra::vpn {

class VpnDisclosure : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool open READ open NOTIFY openChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QStringList points READ points CONSTANT)
public:
    explicit VpnDisclosure(std::shared_ptr<Preferences> preferences, QObject *parent = nullptr);

    // The stored version is greater than 0.
    static bool isAccepted(const Preferences &preferences);

    // True when accepted now or before; a sheet closed with "Not now" stores nothing.
    QCoro::Task<bool> ensureAccepted();

    bool open() const { return answer_ != nullptr; }
    static QString title();
    static QStringList points();

    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline();

signals:
    void openChanged();

private:
    void close(bool accepted);

    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<async::detail::Latch<bool>> answer_;
};

} // namespace kelvra::vpn
