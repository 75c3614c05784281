#pragma once

#include <QString>
#include <QUrl>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelvra::app {

// Where the tunnel service's help ("Show me how") leads: the deployment's own page when one is
// set, else the README's tunnel-service section where the installation puts it, beside the
// program (<prefix>/bin/kelvra reads <prefix>/share/doc/kelvra/README.md).
QUrl tunnelServiceHelpUrl(std::string_view deploymentUrl, const QString &programDir);

// The group of the tunnel service's socket: its number, and its name when it has one that is a
// plain group name (the name is shown in a command the user may copy).
struct SocketGroup {
    gid_t id = 0;
    std::optional<std::string> name;
};

// The group whose members may use the tunnel service: the group of its socket, read with stat()
// without connecting. Nothing when the path is not a socket.
std::optional<SocketGroup> tunnelServiceGroup(const std::string &socketPath);

// The same, read on a worker thread: the group database may be a directory service that takes
// its time, and the window keeps drawing meanwhile.
QCoro::Task<std::optional<SocketGroup>> readTunnelServiceGroup(std::string socketPath);

} // namespace kelvra::app
