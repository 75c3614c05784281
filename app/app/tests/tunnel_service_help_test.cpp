#include "app/tunnel_service_help.h"

#include <gtest/gtest.h>

namespace kelvra::app {
namespace {

struct HelpCase {
    const char *deploymentUrl;
    const char *programDir;
    const char *expected;
};

TEST(TunnelServiceHelpTest, theReadmeIsWhereTheInstallationBesideTheProgramPutsIt)
{
    const HelpCase cases[] = {
        // The Debian package: /usr/bin/kelvra, the README in /usr/share/doc/kelvra.
        {"", "/usr/bin", "file:///usr/share/doc/kelvra/README.md#tunnel-service"},
        // cmake --install with its default prefix.
        {"", "/usr/local/bin", "file:///usr/local/share/doc/kelvra/README.md#tunnel-service"},
        // A prefix with a space in it.
        {"", "/opt/my apps/bin", "file:///opt/my%20apps/share/doc/kelvra/README.md#tunnel-service"},
        // A deployment that names its own help page keeps it.
        {"https://help.example/tunnel", "/usr/bin", "https://help.example/tunnel"},
    };
    for (const HelpCase &c : cases) {
        EXPECT_EQ(tunnelServiceHelpUrl(c.deploymentUrl, QString::fromUtf8(c.programDir))
                      .toString(QUrl::FullyEncoded)
                      .toStdString(),
            c.expected)
            << c.programDir;
    }
}

} // namespace
} // namespace kelvra::app
