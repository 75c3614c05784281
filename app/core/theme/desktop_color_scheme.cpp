/*
 * Reads the desktop's light or dark preference from the freedesktop settings portal over the
 * session bus, and keeps a theme in step with it. readPortalColorScheme makes one blocking Read
 * call and unwraps the reply to a number, which desktopBrightness maps to a brightness.
 * DesktopColorScheme is created only through follow. It listens for the portal's SettingChanged
 * signal and passes each color-scheme change to the theme's setDark, which runs its own animation.
 */
#include "core/theme/desktop_color_scheme.h"

#include "core/theme/kelvra_theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace kelvra::app::theme {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");
// Bounds the blocking Read, so a missing or slow portal holds up the caller for at most half a
// second.
constexpr int portalTimeoutMs = 500;

// The portal wraps the value in one or two variants depending on its version.
std::optional<unsigned> unwrap(QVariant value)
{
    // Peels at most three variant layers, so a variant holding a variant holding 1 ends as a plain
    // 1.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const unsigned number = value.toUInt(&ok);
    // A value that does not convert to an unsigned number gives nothing rather than 0.
    return ok ? std::optional<unsigned>(number) : std::nullopt;
}

} // namespace

std::optional<unsigned> readPortalColorScheme()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, "Read");
    call << appearance << colorScheme;
    const QDBusMessage reply = bus.call(call, QDBus::Block, portalTimeoutMs);
    // An error reply, such as when nothing owns the portal service, or a reply without arguments
    // counts as no preference.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return unwrap(reply.arguments().constFirst());
}

Brightness desktopBrightness()
{
    return brightnessFromColorScheme(readPortalColorScheme());
}

DesktopColorScheme::DesktopColorScheme(KelvraTheme *theme)
    : QObject(theme)
    , theme_(theme)
{
    // The object is parented to the theme, so it is deleted with it, and its slot stops being
    // called then.
    QDBusConnection::sessionBus().connect(portalService, portalPath, settingsInterface,
        QStringLiteral("SettingChanged"), this, SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void DesktopColorScheme::follow(KelvraTheme *theme)
{
    if (QDBusConnection::sessionBus().isConnected()) {
        // The theme owns this object as its child. Without a session bus nothing is created, and
        // the theme keeps the brightness it started with.
        new DesktopColorScheme(theme);
    }
}

void DesktopColorScheme::onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group != appearance || key != colorScheme) {
        return;
    }
    // A value that cannot be read maps like no preference, which gives light.
    theme_->setDark(brightnessFromColorScheme(unwrap(value.variant())) == Brightness::dark);
}

} // namespace kelvra::app::theme
