#pragma once

// Finds the UI layer library, loads it and resolves its entry point.

#include "kelvra/app/entry.h"

#include <QLibrary>
#include <QString>
#include <QStringList>
#include <filesystem>

namespace kelvra::host {

class UiLayerLoader {
public:
    // Tries each candidate file in order; the first that loads and has the entry point wins.
    explicit UiLayerLoader(QStringList candidates)
        : candidates_(std::move(candidates))
    {
    }

    // The installed and build-tree places of libkelvra_app.so relative to PROGRAM (an absolute
    // path; none for another), so that a copied or moved tree loads its own copy.
    static QStringList candidatesBeside(const std::filesystem::path &program);
    // The same for the running program (/proc/self/exe).
    static QStringList defaultCandidates();

    // The entry point, or nullptr with errorString() saying why. The library stays loaded for
    // the rest of the process.
    app::EntryPoint load();
    QString errorString() const { return error_; }
    QString loadedFile() const { return library_.fileName(); }

private:
    QStringList candidates_;
    QLibrary library_;
    QString error_;
};

} // namespace kelvra::host
