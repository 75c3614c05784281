/*
 * Works out where to look for the UI layer library relative to the host program, then loads the
 * first candidate that both loads and exports the entry point. candidatesBeside builds the paths
 * from the program's directory, and defaultCandidates applies it to /proc/self/exe. load walks
 * candidates_ with a single QLibrary and collects each error string for errorString().
 */
#include "ui_layer_loader.h"

#include <filesystem>
#include <system_error>

namespace kelvra::host {

namespace {

// The host program's own file, as the kernel knows it (no argument or environment of ours).
std::filesystem::path hostProgram()
{
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // On failure the path is empty. An empty path is not absolute, so defaultCandidates yields
    // nothing and load reports that there is no place to look.
    return error ? std::filesystem::path() : program;
}

} // namespace

QStringList UiLayerLoader::candidatesBeside(const std::filesystem::path &program)
{
    // A relative or empty program path gives no candidates.
    if (!program.is_absolute()) {
        return {};
    }
    const std::filesystem::path dir = program.parent_path();
    const auto place = [&dir](const char *relative) {
        // lexically_normal folds "..". For example, /opt/kelvra/bin/kelvra with "../lib/kelvra"
        // gives /opt/kelvra/lib/kelvra/libkelvra_app.so.
        return QString::fromStdString((dir / relative / "libkelvra_app.so").lexically_normal().string());
    };
    // Installed (bin/kelvra, lib/kelvra/libkelvra_app.so), then the build tree's layout.
    return {place("../lib/kelvra"), place(KELVRA_APP_LIBRARY_FROM_HOST)};
}

QStringList UiLayerLoader::defaultCandidates()
{
    return candidatesBeside(hostProgram());
}

app::EntryPoint UiLayerLoader::load()
{
    QStringList failures;
    for (const QString &candidate : candidates_) {
        // The same QLibrary is reused, so its file name is set again before each attempt.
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
        // A library without the entry point is unloaded before the next candidate is tried.
        library_.unload();
    }
    // The collected reasons are joined with "; ", one per failed candidate.
    error_ = failures.isEmpty() ? QStringLiteral("no place to look for the UI layer")
                                : failures.join(QStringLiteral("; "));
    return nullptr;
}

} // namespace kelvra::host
