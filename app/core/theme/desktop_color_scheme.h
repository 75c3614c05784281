#pragma once

// The desktop's colour-scheme preference, read from the desktop portal's settings
// (org.freedesktop.appearance color-scheme) on the session bus; light without a portal.

#include "core/theme/kelvra_tokens.h"

#include <QDBusVariant>
#include <QObject>
#include <optional>

namespace kelvra::app::theme {

class KelvraTheme;

// The portal's value now, or nothing when there is no session bus or no portal.
std::optional<unsigned> readPortalColorScheme();
Brightness desktopBrightness();

// Keeps a theme on the desktop's preference while the portal announces changes.
class DesktopColorScheme : public QObject {
    Q_OBJECT
public:
    static void follow(KelvraTheme *theme);

private:
    explicit DesktopColorScheme(KelvraTheme *theme);
    Q_SLOT void onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

    KelvraTheme *theme_;
};

} // namespace kelvra::app::theme
