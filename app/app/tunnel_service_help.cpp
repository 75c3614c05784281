/*
 * Works out where the tunnel service's help leads and which group owns the service's control
 * socket. The help URL is the deployment's own page when one is set, or else a README path derived
 * from the program's directory. The group comes from stat() on the socket; its number is kept, and
 * its name, looked up in the group database, is kept only when it is a plain name.
 * readTunnelServiceGroup runs the same lookup on a worker thread and resumes the awaiting
 * coroutine with its result.
 */
#include "app/tunnel_service_help.h"

#include <QDir>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvra::app {

namespace {

// What useradd and adduser accept by default, at most 32 characters.
bool isPlainGroupName(std::string_view name)
{
    // Empty names, names longer than 32 characters, and names starting with '-' or '.' are
    // rejected. A leading '-' would read as an option once the name is pasted into a command.
    constexpr std::size_t longest = 32;
    if (name.empty() || name.size() > longest || name.front() == '-' || name.front() == '.') {
        return false;
    }
    // Every other character must be an ASCII letter, digit, '_', '-' or '.', so "kelvra-users"
    // passes while "my group" fails.
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == '.';
    });
}

std::optional<std::string> groupName(gid_t gid)
{
    // getgrgid_r fills a buffer that the caller provides. It starts at 16 KiB and doubles on each
    // ERANGE, through 32 KiB and onward, up to 1 MiB; an ERANGE at that size falls through and the
    // lookup gives nothing.
    constexpr std::size_t largestBuffer = 1 << 20;
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        group entry {};
        group *found = nullptr;
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < largestBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Any other error, a gid with no entry, or a null name leaves the group known only by its
        // number.
        if (error != 0 || found == nullptr || found->gr_name == nullptr) {
            return std::nullopt;
        }
        return std::string(found->gr_name);
    }
}

} // namespace

QUrl tunnelServiceHelpUrl(std::string_view deploymentUrl, const QString &programDir)
{
    // A non-empty deployment URL wins and is taken as is.
    if (!deploymentUrl.empty()) {
        return QUrl(QString::fromUtf8(deploymentUrl.data(), static_cast<qsizetype>(deploymentUrl.size())));
    }
    // cleanPath folds "/usr/bin/../share" into "/usr/share". fromLocalFile keeps a space in the
    // path, which encodes as %20.
    QUrl readme = QUrl::fromLocalFile(QDir::cleanPath(programDir + QStringLiteral("/../share/doc/kelvra/README.md")));
    readme.setFragment(QStringLiteral("tunnel-service"));
    return readme;
}

std::optional<SocketGroup> tunnelServiceGroup(const std::string &socketPath)
{
    struct stat status { };
    // An empty path, a failed stat such as a missing file, or anything that is not a socket yields
    // nothing.
    if (socketPath.empty() || ::stat(socketPath.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return std::nullopt;
    }
    SocketGroup group {status.st_gid, groupName(status.st_gid)};
    // A name that is not plain is dropped, but the gid stays, so the group is still reported by
    // number.
    if (group.name && !isPlainGroupName(*group.name)) {
        group.name.reset();
    }
    return group;
}

// The path is taken by value and moved into the worker's lambda, so the worker owns its copy even
// if the caller's string goes away.
QCoro::Task<std::optional<SocketGroup>> readTunnelServiceGroup(std::string socketPath)
{
    // The future is a local of its own: GCC 12 destroys temporaries of a co_await expression twice.
    QFuture<std::optional<SocketGroup>> read
        = QtConcurrent::run([socketPath = std::move(socketPath)] { return tunnelServiceGroup(socketPath); });
    std::optional<SocketGroup> group = co_await read;
    co_return group;
}

} // namespace kelvra::app
