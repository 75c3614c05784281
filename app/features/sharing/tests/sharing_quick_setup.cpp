// The sharing screens' Quick tests: the fixture type and the theme, registered for QML.

#include "core/theme/kelvra_theme.h"
#include "features/sharing/tests/sharing_fixture.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *)
    {
        kelvra::app::theme::KelvraTheme::registerQmlTypes();
        qmlRegisterType<kelvra::sharing::testing::SharingFixture>("Kelvra.Testing", 1, 0, "SharingFixture");
    }
};

QUICK_TEST_MAIN_WITH_SETUP(sharing_screens, Setup)
#include "sharing_quick_setup.moc"
