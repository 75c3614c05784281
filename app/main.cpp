#include "kelvra/app/entry.h"

#include <QQuickView>
#include <QUrl>

extern "C" __attribute__((visibility("default"))) void kelvra_app_main(kelvra::app::HostContext *context)
{
    if (context == nullptr || context->view == nullptr) {
        return;
    }
    context->view->setSource(QUrl(QStringLiteral("qrc:/kelvra/qml/KelvraApp.qml")));
}
