/*
 * PushRouter leaves a route waiting in its holder while the home screen is hidden. Once it is
 * shown, consume clears the holder and then maps "servers" and "settings" to their navigation
 * calls, ignoring any other name.
 */
#include "shell/shell_navigation.h"

namespace kelvra::app::shell {

PushRouter::PushRouter(Holder holder, ShellNavigation &navigation, QObject *parent)
    : QObject(parent)
    , holder_(std::move(holder))
    , navigation_(navigation)
{
}

void PushRouter::setShown(bool shown)
{
    shown_ = shown;
}

void PushRouter::consume()
{
    if (!shown_) {
        return;
    }
    const std::optional<std::string> route = holder_.peek();
    if (!route) {
        return;
    }
    holder_.clear();
    if (*route == "servers") {
        navigation_.openServerList();
    } else if (*route == "settings") {
        navigation_.openSettings();
    }
}

} // namespace kelvra::app::shell
