#include "ui_layer_loader.h"

#include <QCoreApplication>

namespace kelvra::host {

QStringList UiLayerLoader::defaultCandidates()
{
    const QString dir = QCoreApplication::applicationDirPath();
    return {dir + QStringLiteral("/../lib/kelvra/libkelvra_app.so"),
        QStringLiteral(KELVRA_APP_LIBRARY_DIR "/libkelvra_app.so"), QStringLiteral("libkelvra_app.so")};
}

app::EntryPoint UiLayerLoader::load()
{
    QStringList failures;
    for (const QString &candidate : candidates_) {
        library_.setFileName(candidate);
        if (!library_.load()) {
            failures << library_.errorString();
            continue;
        }
        if (auto entry = reinterpret_cast<app::EntryPoint>(library_.resolve(app::entryPointName))) {
            error_.clear();
            return entry;
        }
        failures << library_.errorString();
        library_.unload();
    }
    error_ = failures.isEmpty() ? QStringLiteral("no place to look for the UI layer")
                                : failures.join(QStringLiteral("; "));
    return nullptr;
}

} // namespace kelvra::host
