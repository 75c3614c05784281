// Which directories count as a user's private runtime directory: the ownership of every directory
// and link on the way, played with numeric uids (as root).

#include "kelvra/system/private_runtime_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvra::paths {
namespace {

namespace fs = std::filesystem;

// Runs only as root. Each test gets a fresh directory in /tmp with mode 0755, owned by a random
// user id from 42000 to 51999. The other user id is exactly 10000 higher, so the two never
// coincide.
class PrivateDirectories : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make directories and links of other users";
        }
        std::random_device random;
        user = 42000 + random() % 10000;
        other = user + 10000;
        char pattern[] = "/tmp/kelvra-private-dirs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base = pattern;
        ASSERT_EQ(::chown(base.c_str(), user, user), 0);
        ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    }
    // base is empty when SetUp skipped before making it.
    void TearDown() override
    {
        if (!base.empty()) {
            fs::remove_all(base);
        }
    }

    // Creates base/relative with owner as both user and group, and sets the exact mode given.
    fs::path directory(const fs::path &relative, uid_t owner, mode_t mode) const
    {
        const fs::path made = base / relative;
        fs::create_directory(made);
        EXPECT_EQ(::chown(made.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(made.c_str(), mode), 0);
        return made;
    }
    // lchown changes the owner of the link itself, not of its target, because a link's own owner
    // is part of what is checked.
    fs::path link(const fs::path &relative, const fs::path &target, uid_t owner) const
    {
        const fs::path made = base / relative;
        fs::create_directory_symlink(target, made);
        EXPECT_EQ(::lchown(made.c_str(), owner, owner), 0);
        return made;
    }

    fs::path base; // the user's, 0755, in /tmp
    uid_t user = 0;
    uid_t other = 0;
};

TEST_F(PrivateDirectories, EveryDirectoryAndLinkOnTheWayIsRootsOrTheUsersAndStaysPut)
{
    // The tree has a root-owned sticky directory like /tmp that holds directories and links of
    // root, the user and the other user. It also has a root directory anyone may write, the user's
    // own directory with a group-writable child, and links that lead into the open directory or
    // back to themselves.
    directory("sticky", 0, 01777); // as /tmp
    directory("sticky/roots", 0, 0755);
    directory("sticky/roots/run", user, 0700);
    directory("sticky/users", user, 0700);
    directory("sticky/others", other, 0755);
    directory("sticky/others/run", user, 0700);
    // A root directory that anyone may write, so what lies below it can be replaced.
    directory("sticky/roots-open", 0, 0777);
    directory("sticky/roots-open/run", user, 0700);
    directory("owned", user, 0700);
    directory("owned/run", user, 0700);
    directory("owned/open", user, 0770);
    link("sticky/users-link", base / "owned", user);
    link("sticky/others-link", base / "owned", other);
    link("sticky/roots-link", base / "owned", 0);
    // A relative target, resolved against the directory holding the link.
    link("relative-link", "owned", 0);
    directory("shared", 0, 0777);
    link("shared/users-link", base / "owned", user);
    link("owned/to-shared", base / "shared", user);
    // A link that names itself, so following it never reaches a directory.
    link("owned/loop", base / "owned/loop", user);

    struct Case {
        const char *name;
        fs::path path;
        bool isPrivate;
    };
    // The cases expect private only when every directory and link on the way belongs to root or
    // the user and none of them can be changed or replaced by anyone else. A link given as the
    // final path, or a relative path, is refused.
    const Case cases[] = {
        {"the user's own directory in a sticky one", base / "sticky/users", true},
        {"below a directory of root's in a sticky one", base / "sticky/roots/run", true},
        {"below another user's directory", base / "sticky/others/run", false},
        {"below a directory of root's that everyone may change", base / "sticky/roots-open/run", false},
        {"writable by its group", base / "owned/open", false},
        {"through the user's own link in a sticky directory", base / "sticky/users-link/run", true},
        {"through root's link in a sticky directory", base / "sticky/roots-link/run", true},
        {"through a relative link of root's", base / "relative-link/run", true},
        {"through another user's link in a sticky directory", base / "sticky/others-link/run", false},
        {"through the user's link where everyone may replace it", base / "shared/users-link/run", false},
        {"through a link into a directory everyone may change", base / "owned/to-shared/users-link/run", false},
        {"through a link that leads to itself", base / "owned/loop/run", false},
        {"through \"..\" after a link", base / "sticky/users-link/../owned/run", true},
        {"a link itself", base / "sticky/users-link", false},
        {"relative", "tmp", false},
    };
    for (const auto &c : cases) {
        // Each case is judged for the same user id, and the failure message names both the case
        // and the path.
        EXPECT_EQ(isPrivateDirectoryOf(c.path, user), c.isPrivate) << c.name << ": " << c.path;
    }
}

} // namespace
} // namespace kelvra::paths
