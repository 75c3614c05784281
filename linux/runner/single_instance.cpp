/*
 * Keeps one host per user and display. A host takes an exclusive lock on a per-display file under
 * a private runtime directory, then listens on a local socket beside it. A later start that finds
 * the lock held connects to that socket, and the holder's connection handler calls
 * onActivationRequested. Both ends go on only when the peer runs as this process's effective user.
 * The lock descriptor and the server live as long as the object, and the destructor closes both.
 */
#include "single_instance.h"

#include "kelvra/system/log.h"
#include "kelvra/system/paths.h"

#include <QLocalSocket>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::host {

namespace {

// How long, in milliseconds, a later start waits for the running host's socket to accept.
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
    // An empty display gives "none"; for example, "DISPLAY-:0" becomes "DISPLAY__0".
    return key.empty() ? std::string("none") : key;
}

// Whether the socket's other end runs as this user.
bool peerIsThisUser(int socket)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    // SO_PEERCRED gives the credentials of the process at the other end of a Unix socket. A
    // negative descriptor or a failed query counts as another user.
    return socket >= 0 && ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

} // namespace

RuntimeDirectory SingleInstance::privateRuntimeDirectory(
    const char *xdgRuntimeDir, const std::filesystem::path &fallbackParent)
{
    return kelvra::paths::privateRuntimeDirectory(xdgRuntimeDir, fallbackParent);
}

RuntimeDirectory SingleInstance::defaultDirectory()
{
    return privateRuntimeDirectory(std::getenv("XDG_RUNTIME_DIR"));
}

std::string SingleInstance::currentDisplay()
{
    // WAYLAND_DISPLAY is checked first, so a session that sets both keys on the Wayland name.
    if (const char *wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0') {
        return std::string("WAYLAND_DISPLAY-") + wayland;
    }
    if (const char *x11 = std::getenv("DISPLAY"); x11 != nullptr && *x11 != '\0') {
        return "DISPLAY-" + x11Display(x11);
    }
    return "none";
}

std::string SingleInstance::x11Display(std::string_view value)
{
    // [host]:display[.screen]: the screen is one of the display's, the window's host the same.
    const auto colon = value.rfind(':');
    // Without a colon the value is not in host:display form and is kept whole.
    if (colon == std::string_view::npos) {
        return std::string(value);
    }
    const auto dot = value.find('.', colon);
    // With a dot the length runs from after the colon to the dot: ":0.1" has colon 0 and dot 2,
    // giving substr(1, 1) = "0". Without a dot, npos takes the rest.
    const std::string_view number = value.substr(colon + 1, dot == std::string_view::npos ? dot : dot - colon - 1);
    const bool digits = !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
    // A non-numeric display or a missing screen part leaves the value as it is, so ":0" stays
    // ":0".
    if (!digits || dot == std::string_view::npos) {
        return std::string(value);
    }
    const std::string_view screen = value.substr(dot + 1);
    const bool screenDigits = !screen.empty() && screen.find_first_not_of("0123456789") == std::string_view::npos;
    // A numeric screen is dropped so that every screen of a display shares one instance:
    // "host:1.2" becomes "host:1", while ":1.x" is kept whole.
    return std::string(screenDigits ? value.substr(0, dot) : value);
}

SingleInstance::SingleInstance(std::filesystem::path directory, std::string display)
    : directory_(std::move(directory))
{
    // Both files sit in a kelvra subdirectory of the given directory, which claim creates.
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
    // A repeated claim by the lock's holder succeeds without locking again.
    if (lockFd_ >= 0) {
        return Claim::claimed;
    }
    // Only a private place of this user's: a relative path would land in whatever directory the
    // host was started from, a shared one in another user's hands.
    if (!directory_.is_absolute() || !kelvra::paths::isPrivateDirectory(directory_)
        || !kelvra::paths::ensurePrivateDir(lockFile_.parent_path())) {
        problem_ = directory_.string() + "/kelvra is not a private directory of this user's";
        hostLog().error("the single-instance lock has no private place in " + directory_.string());
        return Claim::unusable;
    }
    // Receives the error number when the lock cannot be taken.
    int failure = 0;
    lockFd_ = kelvra::paths::lockExclusively(lockFile_, &failure);
    if (lockFd_ < 0) {
        // Only a lock that is held means another host; anything else is this start's own problem.
        if (failure == EWOULDBLOCK || failure == EAGAIN) {
            return Claim::running;
        }
        problem_ = "the single-instance lock " + lockFile_.string() + " cannot be taken: " + std::strerror(failure);
        hostLog().error(problem_);
        return Claim::unusable;
    }
    // A socket left by a host that crashed goes; the lock says none runs.
    QLocalServer::removeServer(QString::fromStdString(socketFile_.string()));
    server_ = std::make_unique<QLocalServer>();
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        // Drains every pending connection; the connection itself is the request, and no data is
        // read.
        while (QLocalSocket *connection = server_->nextPendingConnection()) {
            // Checked before disconnecting, while the descriptor is still open.
            const bool ours = peerIsThisUser(static_cast<int>(connection->socketDescriptor()));
            connection->disconnectFromServer();
            connection->deleteLater();
            if (ours && onActivationRequested) {
                onActivationRequested();
            }
        }
    });
    // A failed listen still counts as claimed: this host runs, and only later starts cannot bring
    // its window forward.
    if (!server_->listen(QString::fromStdString(socketFile_.string()))) {
        hostLog().error("a later start cannot reach this window: " + server_->errorString().toStdString());
    }
    return Claim::claimed;
}

bool SingleInstance::activateRunning()
{
    // A relative socket path would resolve against the working directory, so none is tried.
    if (!socketFile_.is_absolute()) {
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketFile_.string()));
    // No answer within the limit returns false, and main then starts anyway.
    if (!socket.waitForConnected(connectLimitMs)) {
        return false;
    }
    const bool ours = peerIsThisUser(static_cast<int>(socket.socketDescriptor()));
    socket.disconnectFromServer();
    // A socket held by another user's process is not asked to activate, so the caller gets false
    // and starts its own window.
    if (!ours) {
        hostLog().error("the program answering at " + socketFile_.string() + " is another user's; it is not asked");
    }
    return ours;
}

} // namespace kelvra::host
