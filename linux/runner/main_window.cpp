#include "main_window.h"

#include "kelvra/app/window_geometry.h"

#include <QQmlEngine>

namespace kelvra::host {

MainWindow::MainWindow(QRect frame)
    : view_(std::make_unique<QQuickView>())
{
    view_->setTitle(QStringLiteral("Kelvra"));
    view_->setMinimumSize(QSize(app::minimumWindowWidth, app::minimumWindowHeight));
    view_->setGeometry(frame);
    // The UI engine becomes the content; the content follows the window, never the other way.
    const QRect before = view_->geometry();
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setGeometry(before);
}

} // namespace kelvra::host
