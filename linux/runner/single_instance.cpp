#include "single_instance.h"

#include "kelvra/system/log.h"
#include "kelvra/system/paths.h"

#include <QLocalSocket>
#include <cstdlib>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::host {

namespace {

constexpr int connectLimitMs = 1000;

log::Logger hostLog()
{
    return log::Logger("com.kelvravpn.app", "host");
}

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

// A directory (not a link to one) of this user's that nobody else may write to.
bool ownPrivateDirectory(const std::filesystem::path &path)
{
    struct stat info { };
    return path.is_absolute() && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string userName()
{
    if (const passwd *entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return std::to_string(::geteuid());
}

// Whether the socket's other end runs as this user.
bool peerIsThisUser(int socket)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    return socket >= 0 && ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

} // namespace

RuntimeDirectory SingleInstance::privateRuntimeDirectory(
    const char *xdgRuntimeDir, const std::filesystem::path &fallbackParent)
{
    if (xdgRuntimeDir != nullptr && *xdgRuntimeDir != '\0' && ownPrivateDirectory(xdgRuntimeDir)) {
        return {std::filesystem::path(xdgRuntimeDir), {}};
    }
    const std::filesystem::path fallback = fallbackParent / ("runtime-" + userName());
    if (fallback.is_absolute() && kelvra::paths::ensurePrivateDir(fallback) && ownPrivateDirectory(fallback)) {
        return {fallback, {}};
    }
    const std::string why = xdgRuntimeDir == nullptr || *xdgRuntimeDir == '\0'
        ? std::string("XDG_RUNTIME_DIR is not set")
        : "XDG_RUNTIME_DIR (" + std::string(xdgRuntimeDir) + ") is not a private directory of this user's";
    return {std::nullopt,
        "no private runtime directory: " + why + " and " + fallback.string()
            + " is not a private directory of this user's (another user may have made it). Set XDG_RUNTIME_DIR "
              "to a directory only you can use."};
}

RuntimeDirectory SingleInstance::defaultDirectory()
{
    return privateRuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"));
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
    : directory_(std::move(directory))
{
    const auto base = directory_ / "kelvra";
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

SingleInstance::Claim SingleInstance::claim()
{
    if (lockFd_ >= 0) {
        return Claim::claimed;
    }
    // Only a private place of this user's: a relative path would land in whatever directory the
    // host was started from, a shared one in another user's hands.
    if (!directory_.is_absolute() || !ownPrivateDirectory(directory_)
        || !kelvra::paths::ensurePrivateDir(lockFile_.parent_path())) {
        hostLog().error("the single-instance lock has no private place in " + directory_.string());
        return Claim::unusable;
    }
    lockFd_ = kelvra::paths::lockExclusively(lockFile_);
    if (lockFd_ < 0) {
        return Claim::running;
    }
    // A socket left by a host that crashed goes; the lock says none runs.
    QLocalServer::removeServer(QString::fromStdString(socketFile_.string()));
    server_ = std::make_unique<QLocalServer>();
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket *connection = server_->nextPendingConnection()) {
            const bool ours = peerIsThisUser(static_cast<int>(connection->socketDescriptor()));
            connection->disconnectFromServer();
            connection->deleteLater();
            if (ours && onActivationRequested) {
                onActivationRequested();
            }
        }
    });
    if (!server_->listen(QString::fromStdString(socketFile_.string()))) {
        hostLog().error("a later start cannot reach this window: " + server_->errorString().toStdString());
    }
    return Claim::claimed;
}

bool SingleInstance::activateRunning()
{
    if (!socketFile_.is_absolute()) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketFile_.string()));
    if (!socket.waitForConnected(connectLimitMs)) {
        return false;
    }
    const bool ours = peerIsThisUser(static_cast<int>(socket.socketDescriptor()));
    socket.disconnectFromServer();
    if (!ours) {
        hostLog().error("the program answering at " + socketFile_.string() + " is another user's; it is not asked");
    }
    return ours;
}

} // namespace kelvra::host
