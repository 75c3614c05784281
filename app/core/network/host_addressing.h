#pragma once

#include <QString>
#include <QUrl>

namespace kelvra::app::network {

// How a backend or relay host name becomes a URL: "https" on the default port in production.
// Tests against a loopback fixture use plain "http" and the fixture's port.
struct HostAddressing {
    QString scheme = QStringLiteral("https");
    int port = -1;

    QUrl url(const QString &host, const QString &path = QString()) const
    {
        QUrl result;
        result.setScheme(scheme);
        result.setHost(host);
        if (port > 0) {
            result.setPort(port);
        }
        result.setPath(path);
        return result;
    }
};

} // namespace kelvra::app::network
