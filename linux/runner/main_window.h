#pragma once

// The main window: a Qt Quick view whose content is the UI engine. Installing the engine keeps
// the window's frame.

#include <QQuickView>
#include <QRect>
#include <memory>

namespace kelvra::host {

class MainWindow {
public:
    explicit MainWindow(QRect frame);

    QQuickView &view() { return *view_; }
    QQmlEngine &engine() { return *view_->engine(); }

private:
    std::unique_ptr<QQuickView> view_;
};

} // namespace kelvra::host
