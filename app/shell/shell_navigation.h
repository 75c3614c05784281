#pragma once

// The shell's navigation: asks the root view to push a screen by name, and routes the
// destination of an opened push message.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace kelvra::app::shell {

class ShellNavigation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE void openServerList() { emit openRequested(QStringLiteral("servers")); }
    Q_INVOKABLE void openSettings() { emit openRequested(QStringLiteral("settings")); }
    Q_INVOKABLE void openPrivacyCheck() { emit openRequested(QStringLiteral("privacyCheck")); }
    // The start-up's entry point for the settings screen's "enter a code" and "import a link".
    Q_INVOKABLE void openAddPrivateServer() { emit openRequested(QStringLiteral("addPrivateServer")); }

signals:
    // The root view pushes the named screen over the shell.
    void openRequested(const QString &name);
};

// Takes a push message's route once the home screen is up: "servers" opens the server list,
// "settings" the settings screen, anything else nothing. The holder is emptied before acting,
// so the same route delivered twice is acted on twice.
class PushRouter : public QObject {
    Q_OBJECT
public:
    struct Holder {
        // The route waiting, if any.
        std::function<std::optional<std::string>()> peek;
        std::function<void()> clear;
    };

    PushRouter(Holder holder, ShellNavigation &navigation, QObject *parent = nullptr);

    // Whether the home screen is shown; a route arriving while it is not waits in the holder.
    void setShown(bool shown);
    void consume();

private:
    Holder holder_;
    ShellNavigation &navigation_;
    bool shown_ = false;
};

} // namespace kelvra::app::shell
