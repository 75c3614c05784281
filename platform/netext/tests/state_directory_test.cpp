// The service trusts nothing in its state directory that others could have put there, and
// changes no directory it did not create.

#include "event_loop.h"
#include "fake_applier.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/temp_dir.h"
#include "service.h"
#include "service_harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvra::netext;
using namespace kelvra::netext::testing;
namespace fs = std::filesystem;

namespace {

// Outcome of one start attempt: whether start succeeded, the error text it filled in, and how many
// times the applier's revertLeftovers was recorded.
struct StartResult {
    bool started = false;
    std::string error;
    std::size_t reverts = 0;
};

// Builds a fresh service on a manual clock for each call, tries to start it once, and returns the
// outcome. Nothing runs the event loop, so only start's synchronous work is observed.
StartResult startService(const fs::path &socketPath, const fs::path &stateDir)
{
    kelvra::testing::ManualClock clock;
    EventLoop loop(clock);
    auto journal = std::make_shared<ApplierJournal>();
    ServiceOptions options;
    options.socketPath = socketPath;
    options.stateDir = stateDir;
    options.extensionUid = testExtensionUid;
    options.extensionGid = testExtensionUid;
    options.authorisedGroup = testGroup;
    // The temporary root is the TempDir that holds the state directory, so the test touches
    // nothing outside its own tree.
    options.extensionTemporaryRoot = stateDir.parent_path(); // not the machine's /tmp
    // Each applier the factory makes shares the one journal, so calls from any applier the service
    // creates are counted together.
    Service service(options, loop, clock, clock, [journal] { return std::make_unique<FakeApplier>(journal); });
    StartResult result;
    result.started = service.start(result.error);
    // Read after start returns, so it counts only the reverts start itself asked for.
    result.reverts = journal->count("revertLeftovers");
    return result;
}

// The ofstream temporary is closed at the end of its statement, before chmod runs; the chmod sets
// the exact mode whatever the umask left.
void writeFile(const fs::path &path, const std::string &text, mode_t mode)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

TEST(StateDirectoryTest, RefusesToStartOnStateOthersMayChangeBeforeReadingOrRevertingAnything)
{
    // chown to another user's uid needs root, so the test is skipped without it.
    KELVRA_REQUIRE_ROOT("makes files owned by other users");
    struct Case {
        const char *name;
        std::function<void(const fs::path &state)> spoil;
        // The expected error must contain this text; a case with an empty text expects a
        // successful start and one revert instead.
        const char *errorMentions; // empty: the service starts
    };
    const std::vector<Case> cases {
        {"root's alone", [](const fs::path &) {}, ""},
        {"directory owned by a user", [](const fs::path &state) { ::chown(state.c_str(), memberA.uid, 0); },
            "must be owned by root"},
        {"directory writable by its group", [](const fs::path &state) { ::chmod(state.c_str(), 0771); },
            "must be owned by root"},
        {"state file planted by a user",
            [](const fs::path &state) {
                // The content is valid JSON, so only the file's owner can be the reason for the
                // refusal.
                writeFile(state / "network-state.json", R"({"version":1,"items":[]})", 0600);
                ::chown((state / "network-state.json").c_str(), memberA.uid, memberA.gid);
            },
            "network-state.json"},
        {"state file writable by others",
            [](const fs::path &state) { writeFile(state / "network-state.json", "{}", 0666); }, "network-state.json"},
        {"configuration planted by a user",
            [](const fs::path &state) {
                // The subdirectory is root's and private, so only the planted file inside it is at
                // fault.
                fs::create_directory(state / "configurations");
                ::chmod((state / "configurations").c_str(), 0700);
                writeFile(state / "configurations" / "X.json", "{}", 0600);
                ::chown((state / "configurations" / "X.json").c_str(), memberA.uid, memberA.gid);
            },
            "X.json"},
        {"extension registry as a symbolic link",
            [](const fs::path &state) {
                // The target is root-owned with mode 0600 and valid content, so only the link
                // itself is at fault.
                writeFile(state / "elsewhere.json", R"({"extensions":{}})", 0600);
                fs::create_symlink(state / "elsewhere.json", state / "extensions.json");
            },
            "symbolic link"},
    };
    for (const Case &c : cases) {
        kelvra::testing::TempDir dir("netext-state");
        const fs::path state = dir.path() / "state";
        // 0711 owned by root is the baseline the first case accepts; each spoil then changes one
        // thing about it.
        ASSERT_EQ(::mkdir(state.c_str(), 0711), 0);
        c.spoil(state);
        const StartResult result = startService(dir.path() / "control.sock", state);
        // The empty errorMentions marks the accepted case.
        if (*c.errorMentions == '\0') {
            EXPECT_TRUE(result.started) << c.name << ": " << result.error;
            EXPECT_EQ(result.reverts, 1u) << c.name;
            continue;
        }
        EXPECT_FALSE(result.started) << c.name;
        EXPECT_NE(result.error.find(c.errorMentions), std::string::npos) << c.name << ": " << result.error;
        // Zero reverts on refusal shows that the state is checked before anything in it is acted
        // on.
        EXPECT_EQ(result.reverts, 0u) << c.name << ": reverted before the state was checked";
    }
}

TEST(StateDirectoryTest, LeavesDirectoriesItDidNotCreateAsTheyAreAndMakesTheSocketPrivateFromTheStart)
{
    KELVRA_REQUIRE_ROOT("binds the socket with the authorised group");
    kelvra::testing::TempDir dir("netext-state");
    // A shared sticky directory the socket is put in by mistake keeps its mode.
    const fs::path shared = dir.path() / "shared";
    // mkdir's mode is masked by the umask, so the next chmod sets 01777 exactly, sticky bit
    // included.
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    kelvra::testing::ManualClock clock;
    EventLoop loop(clock);
    ServiceOptions options;
    options.socketPath = shared / "control.sock";
    options.stateDir = dir.path() / "state";
    options.extensionUid = testExtensionUid;
    options.extensionGid = testExtensionUid;
    options.authorisedGroup = testGroup;
    options.extensionTemporaryRoot = dir.path(); // not the machine's /tmp
    // The factory returns an empty applier pointer; only the socket and directory modes are
    // checked here.
    Service service(options, loop, clock, clock, [] { return std::unique_ptr<NetworkApplier>(); });
    std::string error;
    ASSERT_TRUE(service.start(error)) << error;

    struct stat st { };
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    // The sticky bit and world write bits must survive binding the socket inside the directory.
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "the service changed a directory it did not create";
    ASSERT_EQ(::stat(options.socketPath.c_str(), &st), 0);
    // The socket is expected to be root-owned, mode 0660, and in the authorised group.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, testGroup);
    ASSERT_EQ(::stat(options.stateDir.c_str(), &st), 0);
    // The state directory did not exist before start, so the service created it with 0711.
    EXPECT_EQ(st.st_mode & 07777, 0711u);
}

} // namespace
