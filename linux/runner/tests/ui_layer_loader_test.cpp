#include "ui_layer_loader.h"

#include <gtest/gtest.h>

namespace kelvra::host {
namespace {

// Every place the host looks for its UI layer lies below the directory above its own program, the
// installed layout's first; a program not named by an absolute path gives no place at all (no
// search of the current directory or the loader's path).
TEST(UiLayerLoaderTest, LooksOnlyBesideTheProgram)
{
    const QStringList installed = UiLayerLoader::candidatesBeside("/opt/kelvra/bin/kelvra");
    ASSERT_FALSE(installed.isEmpty());
    EXPECT_EQ(installed.front(), QStringLiteral("/opt/kelvra/lib/kelvra/libkelvra_app.so"));
    for (const QString &candidate : installed) {
        EXPECT_TRUE(candidate.startsWith(QStringLiteral("/opt/"))) << candidate.toStdString();
        EXPECT_TRUE(candidate.endsWith(QStringLiteral("/libkelvra_app.so"))) << candidate.toStdString();
    }
    EXPECT_TRUE(UiLayerLoader::candidatesBeside("kelvra").isEmpty());
    EXPECT_TRUE(UiLayerLoader::candidatesBeside("").isEmpty());
}

} // namespace
} // namespace kelvra::host
