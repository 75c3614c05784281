/*
 * Runs the QML test cases as the kelvra_app_qml Qt Quick test executable.
 */
#include <QtQuickTest/quicktest.h>

QUICK_TEST_MAIN(kelvra_app_qml)
