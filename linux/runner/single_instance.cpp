#include "single_instance.h"

#include "kelvra/system/log.h"
#include "kelvra/system/paths.h"

#include <QLocalSocket>
#include <QStandardPaths>
#include <cstdlib>
#include <unistd.h>

namespace kelvra::host {

namespace {

constexpr int connectLimitMs = 1000;

// A file-name part for the display: letters and digits kept, everything else an underscore.
std::string fileKey(const std::string &display)
{
    std::string key;
    for (const char c : display) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        key += plain ? c : '_';
    }
    return key.empty() ? std::string("none") : key;
}

} // namespace

std::filesystem::path SingleInstance::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

std::string SingleInstance::currentDisplay()
{
    for (const char *variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char *value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return std::string(variable) + "-" + value;
        }
    }
    return "none";
}

SingleInstance::SingleInstance(std::filesystem::path directory, std::string display)
{
    const auto base = directory / "kelvra";
    const std::string key = fileKey(display);
    lockFile_ = base / ("instance-" + key + ".lock");
    socketFile_ = base / ("instance-" + key + ".socket");
}

SingleInstance::~SingleInstance()
{
    if (server_) {
        server_->close();
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

bool SingleInstance::claim()
{
    if (lockFd_ >= 0) {
        return true;
    }
    lockFd_ = kelvra::paths::lockExclusively(lockFile_);
    if (lockFd_ < 0) {
        return false;
    }
    // A socket left by a host that crashed goes; the lock says none runs.
    QLocalServer::removeServer(QString::fromStdString(socketFile_.string()));
    server_ = std::make_unique<QLocalServer>();
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket *connection = server_->nextPendingConnection()) {
            connection->disconnectFromServer();
            connection->deleteLater();
            if (onActivationRequested) {
                onActivationRequested();
            }
        }
    });
    if (!server_->listen(QString::fromStdString(socketFile_.string()))) {
        log::Logger("com.kelvravpn.app", "host")
            .error("a later start cannot reach this window: " + server_->errorString().toStdString());
    }
    return true;
}

bool SingleInstance::activateRunning()
{
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketFile_.string()));
    if (!socket.waitForConnected(connectLimitMs)) {
        return false;
    }
    socket.disconnectFromServer();
    return true;
}

} // namespace kelvra::host
