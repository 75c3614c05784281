/*
 * Checks the saved record of applied network changes and the resolv.conf handling, each inside a
 * temporary directory. AppliedStateFile must round-trip every item kind, and must refuse truncated
 * or out-of-range JSON. captureResolvConf, writeResolvConf, restoreResolvConf and
 * putResolvConfBack must give back exactly the file, link or absence that was there, with its mode
 * and owner. They must also leave alone a file someone rewrote in the meantime. The one test that
 * swaps the rename function puts the real one back before it ends.
 */
#include "applied_state.h"
#include "file_io.h"
#include "kelvra/testing/temp_dir.h"
#include "resolv_conf.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvra::netext;

namespace {

// The read is binary and covers the whole file, so comparisons see every byte, including a missing
// final newline.
std::string readAll(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path &path, const std::string &text)
{
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next line reads it.
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

TEST(AppliedStateFile, EveryItemKindSurvivesTheFile)
{
    kelvra::testing::TempDir dir;
    const AppliedStateFile file(dir.path() / "network-state.json");

    // Together, the rules cover each optional field: a uid with invert, a destination with
    // suppressPrefixLength 0, an IPv6 unreachable rule with table 0, an IPv6 destination, and a
    // protocol with a port.
    PlannedRule rule;
    rule.priority = 31899;
    rule.invert = true;
    rule.uid = 998;
    rule.table = 51871;
    PlannedRule excluded;
    excluded.priority = 31801;
    excluded.destination = Ipv4Prefix {0x0a000000, 8};
    excluded.table = mainTable;
    excluded.suppressPrefixLength = 0;
    PlannedRule noIpv6 = rule;
    noIpv6.family = RuleFamily::ipv6;
    noIpv6.action = RuleAction::unreachable;
    noIpv6.table = 0;
    PlannedRule linkLocal;
    linkLocal.family = RuleFamily::ipv6;
    linkLocal.priority = 31898;
    linkLocal.destination6 = ipv6LinkLocal;
    linkLocal.table = mainTable;
    PlannedRule dnsIntoTunnel;
    dnsIntoTunnel.priority = 31801;
    dnsIntoTunnel.ipProtocol = 17;
    dnsIntoTunnel.destinationPort = 53;
    dnsIntoTunnel.table = 51871;
    const PlannedDns dns {{0x01010101, 0x08080808}, {"."}, true};
    // The backup content ends in 0xff and a NUL byte. The explicit length 21 (19 characters of
    // text plus those two bytes) keeps the NUL, which the literal alone would drop.
    ResolvConfItem resolvConf {"/x/resolv.conf",
        {true, std::nullopt, std::string("nameserver 9.9.9.9\n\xff\x00", 21), 0640, 1000, 1001}, "nameserver 1.1.1.1\n",
        dns};
    // A link is recorded as its target with mode 0777 and no content.
    ResolvConfItem linked {"/y/resolv.conf", {true, "../run/stub-resolv.conf", {}, 0777}, "x", dns};
    const std::vector<AppliedItem> items = {
        LinkItem {"kelvratun0"},
        AddressItem {{0xc6120001, 24}},
        RouteItem {{51871, {0, 0}, 0xc6120001}},
        RouteItem {{51871, {0, 0}, std::nullopt, true}},
        RuleItem {rule},
        RuleItem {dnsIntoTunnel},
        RuleItem {excluded},
        RuleItem {noIpv6},
        RuleItem {linkLocal},
        ResolvedDnsItem {7, dns},
        resolvConf,
        linked,
    };
    ASSERT_EQ(file.save(items), 0);
    struct stat status { };
    ASSERT_EQ(::stat(file.path().c_str(), &status), 0);
    // The saved record must be readable by its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    std::vector<AppliedItem> loaded;
    ASSERT_EQ(file.load(loaded), AppliedStateFile::Load::loaded);
    // Vector equality checks the order of the items and every field of each.
    EXPECT_EQ(loaded, items);

    // JSON cut off mid-object must read as unreadable, not as a partial list.
    writeAll(file.path(), "{\"version\":1,\"items\":[{\"kind\":\"rule\"");
    EXPECT_EQ(file.load(loaded), AppliedStateFile::Load::unreadable);
    // The protocol is one byte and the port 16 bits. 256 and -1 fall outside 0-255, 65536 falls
    // outside 0-65535, and a quoted number has the wrong type.
    for (const char *bad : {R"("ipproto":256)", R"("ipproto":-1)", R"("dport":65536)", R"("dport":"53")"}) {
        writeAll(file.path(),
            std::string(R"({"version":1,"items":[{"kind":"rule","priority":1,"not":false,"table":0,)") + bad + "}]}");
        EXPECT_EQ(file.load(loaded), AppliedStateFile::Load::unreadable) << bad;
    }
    file.remove();
    // After remove(), load reports absent, which is distinct from unreadable.
    EXPECT_EQ(file.load(loaded), AppliedStateFile::Load::absent);
}

TEST(ResolvConf, RestoresExactlyWhatWasThereButNeverSomeoneElsesLaterFile)
{
    kelvra::testing::TempDir dir;
    const auto path = dir.path() / "resolv.conf";
    const std::string original = "# managed by a human\nnameserver 192.0.2.53\nsearch example\n";
    writeAll(path, original);
    ::chmod(path.c_str(), 0640);

    const PlannedDns dns {{0x01010101, 0x08080808}, {"."}, true};
    ResolvConfBackup backup;
    ASSERT_EQ(captureResolvConf(path, backup), 0);
    const std::string written = renderResolvConf(dns);
    ASSERT_EQ(writeResolvConf(path, written), 0);
    EXPECT_NE(readAll(path).find("nameserver 1.1.1.1\nnameserver 8.8.8.8\n"), std::string::npos);

    bool changedSince = true;
    // changedSince starts true, so the check below sees the call set it to false.
    ASSERT_EQ(restoreResolvConf(path, backup, written, changedSince), 0);
    EXPECT_FALSE(changedSince);
    EXPECT_EQ(readAll(path), original);
    struct stat status { };
    ::stat(path.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    // A recorded mode never adds permissions: a set-id, executable or world-writable mode
    // comes back as at most 0644.
    for (const unsigned planted : {04755u, 0777u, 02666u}) {
        ASSERT_EQ(writeResolvConf(path, written), 0);
        ResolvConfBackup loose = backup;
        loose.mode = planted;
        ASSERT_EQ(restoreResolvConf(path, loose, written, changedSince), 0);
        ::stat(path.c_str(), &status);
        // Each planted mode is masked with 0644: 04755, 0777 and 02666 all come back as 0644.
        EXPECT_EQ(status.st_mode & 07777, planted & 0644) << std::oct << planted;
    }

    // A file rewritten by someone else meanwhile is left alone.
    ASSERT_EQ(writeResolvConf(path, written), 0);
    // This write stands for another program's rewrite after ours.
    writeAll(path, "nameserver 192.0.2.99\n");
    ASSERT_EQ(restoreResolvConf(path, backup, written, changedSince), 0);
    EXPECT_TRUE(changedSince);
    EXPECT_EQ(readAll(path), "nameserver 192.0.2.99\n");
}

TEST(ResolvConf, ALinkIsReplacedNotWrittenThroughAndComesBack)
{
    kelvra::testing::TempDir dir;
    const auto stub = dir.path() / "stub-resolv.conf";
    const auto path = dir.path() / "resolv.conf";
    writeAll(stub, "nameserver 127.0.0.53\n");
    std::filesystem::create_symlink("stub-resolv.conf", path);

    ResolvConfBackup backup;
    ASSERT_EQ(captureResolvConf(path, backup), 0);
    // The relative target is recorded exactly as written.
    ASSERT_EQ(backup.symlinkTarget, "stub-resolv.conf");
    const std::string written = renderResolvConf({{0x01010101}, {"."}, true});
    ASSERT_EQ(writeResolvConf(path, written), 0);
    // The link itself is replaced, so the stub file it pointed at keeps its contents.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readAll(stub), "nameserver 127.0.0.53\n");

    bool changedSince = false;
    ASSERT_EQ(restoreResolvConf(path, backup, written, changedSince), 0);
    ASSERT_TRUE(std::filesystem::is_symlink(path));
    // Restoring recreates the link with the same relative target instead of copying any content.
    EXPECT_EQ(std::filesystem::read_symlink(path), "stub-resolv.conf");

    // A file that did not exist before is removed again.
    const auto absent = dir.path() / "absent.conf";
    // The same backup object is reused; capturing overwrites it.
    ASSERT_EQ(captureResolvConf(absent, backup), 0);
    EXPECT_FALSE(backup.existed);
    ASSERT_EQ(writeResolvConf(absent, written), 0);
    ASSERT_EQ(restoreResolvConf(absent, backup, written, changedSince), 0);
    EXPECT_FALSE(std::filesystem::exists(absent));
}

// Renames with flags as a filesystem that cannot exchange two names answers them.
int renameWithoutExchange(int fromDirectory, const char *from, int toDirectory, const char *to, unsigned flags)
{
    // Only RENAME_EXCHANGE and RENAME_NOREPLACE are refused, with EINVAL. Any other rename goes
    // through renameat2 unchanged.
    if ((flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(fromDirectory, from, toDirectory, to, flags);
}

// Putting ours back trades places with whatever stands there in one step: the displaced file is
// exactly the one replaced, whatever its kind, and it stays beside the file until it is
// forgotten. Where the filesystem cannot exchange names, the rename it can do gives the same.
TEST(ResolvConf, PuttingOursBackHandsOverExactlyWhatItDisplaced)
{
    kelvra::testing::TempDir dir;
    const auto path = dir.path() / "resolv.conf";
    // The aside path is where a put-back leaves whatever it displaced.
    const auto aside = displacedResolvConfPath(path);
    const std::string ours = renderResolvConf({{0x01010101}, {"."}, true});
    struct Case {
        const char *name;
        std::function<void()> prepare;
        ResolvConfBackup expected;
    };
    const std::vector<Case> cases = {
        {"a rewritten file", [&] { writeAll(path, "nameserver 192.168.50.53\n"); },
            {true, std::nullopt, "nameserver 192.168.50.53\n", 0644, ::geteuid(), ::getegid()}},
        {"a link", [&] { std::filesystem::create_symlink("stub-resolv.conf", path); },
            {true, "stub-resolv.conf", {}, 0777}},
        {"nothing", [] {}, {false, std::nullopt, {}, 0644}},
    };
    for (const bool exchangeSupported : {true, false}) {
        // nullptr selects the real rename. The other choice makes every exchange or no-replace
        // rename fail as above.
        setRenameForTesting(exchangeSupported ? nullptr : &renameWithoutExchange);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (exchangeSupported ? "" : ", without the exchange"));
            // Each case starts from an empty path; removing a missing path is not an error.
            std::filesystem::remove(path);
            c.prepare();
            // A regular file gets a fixed 0644, so its expected record does not depend on the
            // umask.
            if (std::filesystem::is_regular_file(path)) {
                ::chmod(path.c_str(), 0644);
            }
            ResolvConfBackup displaced;
            ASSERT_EQ(putResolvConfBack(path, ours, displaced), 0);
            EXPECT_EQ(displaced, c.expected);
            EXPECT_TRUE(isWrittenResolvConf(path, ours));
            ResolvConfBackup left;
            // Capturing the aside path must give the same record that the put-back returned.
            ASSERT_EQ(captureResolvConf(aside, left), 0);
            EXPECT_EQ(left, c.expected) << "the displaced file stays until it is forgotten";
            forgetDisplacedResolvConf(path);
            // After forgetting, the directory holds only resolv.conf itself.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing left aside";
        }
    }
    // The real rename goes back in place so later tests do not inherit the refusing one.
    setRenameForTesting(nullptr);
    ::chmod(path.c_str(), 0600);
    // The mode is part of what identifies the file as ours.
    EXPECT_FALSE(isWrittenResolvConf(path, ours)) << "a mode change makes it someone else's";
}

// A displaced file that was never recorded (the run ended between the put-back and the record) is
// the network's newest version: a restore gives that file itself back, and only while ours is
// still in place. Our own new file, left there before it could trade places, is not one.
TEST(ResolvConf, ADisplacedFileNotYetRecordedIsWhatARestoreGivesBack)
{
    kelvra::testing::TempDir dir;
    const auto path = dir.path() / "resolv.conf";
    const auto aside = displacedResolvConfPath(path);
    const std::string original = "nameserver 192.0.2.53\n";
    const std::string newest = "# renewed\nnameserver 192.168.50.53\n";
    const std::string ours = renderResolvConf({{0x01010101}, {"."}, true});
    struct stat status { };

    writeAll(path, original);
    ResolvConfBackup backup;
    ASSERT_EQ(captureResolvConf(path, backup), 0);
    ASSERT_EQ(writeResolvConf(path, ours), 0);
    // The network's renewed file arrives with mode 0600 and is renamed over the path, so a new
    // file takes the name.
    writeAll(path.string() + ".new", newest);
    ::chmod((path.string() + ".new").c_str(), 0600);
    std::filesystem::rename(path.string() + ".new", path);
    ResolvConfBackup displaced;
    // The put-back moves the newest file aside and puts ours in place. The displaced record is
    // kept nowhere, as after a run that ended at this point.
    ASSERT_EQ(putResolvConfBack(path, ours, displaced), 0);

    bool changedSince = true;
    // Restore finds the unrecorded aside file and returns it, with its 0600 mode, instead of the
    // older backup.
    ASSERT_EQ(restoreResolvConf(path, backup, ours, changedSince), 0);
    EXPECT_FALSE(changedSince);
    EXPECT_EQ(readAll(path), newest);
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(aside));

    // Ours, left beside the file: the recorded backup returns.
    ASSERT_EQ(writeResolvConf(path, ours), 0);
    // Aside now holds a copy of ours, which does not count as a newer network file.
    writeAll(aside, ours);
    ASSERT_EQ(restoreResolvConf(path, backup, ours, changedSince), 0);
    EXPECT_EQ(readAll(path), original);
    EXPECT_FALSE(std::filesystem::exists(aside));

    // Someone rewrote the file since: theirs stays, and the older displaced one goes.
    ASSERT_EQ(writeResolvConf(path, ours), 0);
    // Aside holds a newer file, but the path no longer holds ours.
    writeAll(aside, newest);
    writeAll(path, "nameserver 192.0.2.99\n");
    ASSERT_EQ(restoreResolvConf(path, backup, ours, changedSince), 0);
    EXPECT_TRUE(changedSince);
    EXPECT_EQ(readAll(path), "nameserver 192.0.2.99\n");
    EXPECT_FALSE(std::filesystem::exists(aside));
}

// The network's file comes back with its mode and its owner.
TEST(ResolvConf, TheRestoredFileKeepsItsModeAndOwner)
{
    // Giving the file to uid 1000 needs root, so the test is skipped without it.
    KELVRA_REQUIRE_ROOT("gives the file to another user");
    kelvra::testing::TempDir dir;
    const auto path = dir.path() / "resolv.conf";
    writeAll(path, "nameserver 192.0.2.53\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 1000, 1001), 0);
    ResolvConfBackup backup;
    ASSERT_EQ(captureResolvConf(path, backup), 0);
    EXPECT_EQ(backup.owner, 1000u);
    EXPECT_EQ(backup.group, 1001u);
    const std::string ours = renderResolvConf({{0x01010101}, {"."}, true});
    ASSERT_EQ(writeResolvConf(path, ours), 0);

    bool changedSince = true;
    ASSERT_EQ(restoreResolvConf(path, backup, ours, changedSince), 0);
    struct stat status { };
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Restore must give back the recorded owner and group, not the restorer's own.
    EXPECT_EQ(status.st_uid, 1000u);
    EXPECT_EQ(status.st_gid, 1001u);
    EXPECT_EQ(readAll(path), "nameserver 192.0.2.53\n");
}
