#include "app/tunnel_service_help.h"
#include "kelvra/testing/temp_dir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

std::string contentsOf(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Run from the build tree, the program opens the checkout's README, which has the section.
TEST(TunnelServiceHelpTest, theProgramInTheBuildTreeFindsTheReadme)
{
    const char *sourceDir = std::getenv("KELVRA_SOURCE_DIR");
    ASSERT_NE(sourceDir, nullptr);
    const QUrl help = tunnelServiceHelpUrl("", QString::fromUtf8(KELVRA_PROGRAM_DIR));
    ASSERT_TRUE(help.isLocalFile()) << help.toString().toStdString();
    EXPECT_EQ(help.fragment().toStdString(), "tunnel-service");
    const std::filesystem::path readme = help.toLocalFile().toStdString();
    ASSERT_TRUE(std::filesystem::is_regular_file(readme)) << readme;
    const std::string text = contentsOf(readme);
    EXPECT_EQ(text, contentsOf(std::filesystem::path(sourceDir) / "README.md"));
    EXPECT_NE(text.find("\n## Tunnel service\n"), std::string::npos);
}

// The group is read only from a socket; anything else at the path names no group, and the
// compiled-in one is named instead. (A socket handed to another group is read in the root view's
// tests, as the home screen shows it.)
TEST(TunnelServiceHelpTest, onlyASocketNamesTheServicesGroup)
{
    testing::TempDir dir;
    const auto file = dir.path() / "control.sock";
    std::ofstream(file) << "not a socket\n";
    EXPECT_EQ(tunnelServiceGroup(file.string()), std::nullopt) << "a plain file";
    EXPECT_EQ(tunnelServiceGroup(dir.path().string()), std::nullopt) << "a directory";
    EXPECT_EQ(tunnelServiceGroup((dir.path() / "missing.sock").string()), std::nullopt) << "nothing there";
    EXPECT_EQ(tunnelServiceGroup(""), std::nullopt) << "no path";
}

// A group number that names no group on this computer.
gid_t unnamedGroup()
{
    for (gid_t candidate = 4321;; ++candidate) {
        if (::getgrgid(candidate) == nullptr) {
            return candidate;
        }
    }
}

// The socket's group as the service gave it: a named group by its name, and a group with no name
// by the number the socket really has.
TEST(TunnelServiceHelpTest, theSocketsGroupIsReadByNameOrByNumber)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "hands a socket to another group";
    }
    testing::TempDir dir;
    const std::string socketPath = (dir.path() / "control.sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd); // only its file is read: nothing needs to listen
    ASSERT_TRUE(bound);

    const gid_t unnamed = unnamedGroup();
    ASSERT_EQ(::chown(socketPath.c_str(), static_cast<uid_t>(-1), unnamed), 0);
    auto group = tunnelServiceGroup(socketPath);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->id, unnamed);
    EXPECT_EQ(group->name, std::nullopt);

    ASSERT_EQ(::chown(socketPath.c_str(), static_cast<uid_t>(-1), 0), 0);
    group = tunnelServiceGroup(socketPath);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->id, 0u);
    EXPECT_EQ(group->name, std::string(::getgrgid(0)->gr_name));
}

} // namespace
} // namespace kelvra::app
