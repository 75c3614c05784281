#pragma once

#include <QString>
#include <QUrl>
#include <string_view>

namespace kelvra::app {

// Where the approval help's "Show me how" leads: the deployment's own page when one is set,
// else the README's tunnel-service section where the installation puts it, beside the program
// (<prefix>/bin/kelvra reads <prefix>/share/doc/kelvra/README.md).
QUrl tunnelServiceHelpUrl(std::string_view deploymentUrl, const QString &programDir);

} // namespace kelvra::app
