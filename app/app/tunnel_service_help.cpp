#include "app/tunnel_service_help.h"

#include <QDir>

namespace kelvra::app {

QUrl tunnelServiceHelpUrl(std::string_view deploymentUrl, const QString &programDir)
{
    if (!deploymentUrl.empty()) {
        return QUrl(QString::fromUtf8(deploymentUrl.data(), static_cast<qsizetype>(deploymentUrl.size())));
    }
    QUrl readme = QUrl::fromLocalFile(QDir::cleanPath(programDir + QStringLiteral("/../share/doc/kelvra/README.md")));
    readme.setFragment(QStringLiteral("tunnel-service"));
    return readme;
}

} // namespace kelvra::app
