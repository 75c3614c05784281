/*
 * Decides whether Qt Quick's software renderer draws the window by probing this process's
 * environment. It checks the backend variables the user set, Mesa's software switch, whether a DRM
 * render node opens and, on X11, whether the server offers DRI. chooseSceneGraphBackend gathers
 * these facts into a GraphicsEnvironment and softwareRendererFits judges only those fields.
 */
#include "scene_graph_backend.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace kelvra::host {

namespace {

bool variableSet(const char *name)
{
    const char *value = std::getenv(name);
    // An empty value counts as unset.
    return value != nullptr && value[0] != '\0';
}

bool softwareForcedByMesa()
{
    const char *value = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    // Any non-empty value other than "0" or "false" forces software; "1" or "yes" do.
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0;
}

bool renderNodeOpens()
{
    // QDir::System is needed because render nodes are character devices, which the listing skips
    // without it.
    const QStringList nodes = QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System);
    for (const QString &node : nodes) {
        const QByteArray path = QStringLiteral("/dev/dri/%1").arg(node).toLocal8Bit();
        // A node counts only if it opens: one present but denied to this user gives no hardware
        // rendering.
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

bool xServerHas(xcb_connection_t *connection, const char *extension)
{
    xcb_query_extension_cookie_t cookie
        = xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(extension)), extension);
    xcb_query_extension_reply_t *reply = xcb_query_extension_reply(connection, cookie, nullptr);
    const bool present = reply != nullptr && reply->present != 0;
    // xcb allocates the reply for the caller to free; freeing null does nothing.
    std::free(reply);
    return present;
}

bool displayOffersDri()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) {
        return false;
    }
    return xServerHas(x11->connection(), "DRI3") || xServerHas(x11->connection(), "DRI2");
}

} // namespace

bool softwareRendererFits(const GraphicsEnvironment &environment)
{
    if (environment.backendChosen) {
        return false;
    }
    if (environment.softwareForced) {
        return true;
    }
    if (environment.platformName == QLatin1String("xcb")) {
        // X11 needs both a render node that opens and DRI from the server. For example, a node
        // that opens without DRI gives !(true && false), which is true, so software is used.
        return !(environment.renderNodeOpens && environment.displayOffersDri);
    }
    if (environment.platformName.startsWith(QLatin1String("wayland"))) {
        // On Wayland the compositor's side is not probed, so only the render node decides.
        return !environment.renderNodeOpens;
    }
    // Offscreen and other platforms keep Qt's own choice.
    return false;
}

void chooseSceneGraphBackend()
{
    GraphicsEnvironment environment;
    environment.platformName = QGuiApplication::platformName();
    environment.backendChosen = variableSet("QT_QUICK_BACKEND") || variableSet("QSG_RHI_BACKEND");
    environment.softwareForced = softwareForcedByMesa();
    environment.renderNodeOpens = renderNodeOpens();
    // Queried only on xcb, since only there an X connection exists to ask.
    environment.displayOffersDri = environment.platformName == QLatin1String("xcb") && displayOffersDri();
    if (softwareRendererFits(environment)) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
}

} // namespace kelvra::host
