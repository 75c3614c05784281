// Whole sessions through the real socket protocol, the real extension launcher and a small test
// extension, with the service's deadlines on a hand-moved clock.

#include "service_harness.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <regex>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kelvra::netext;
using namespace kelvra::netext::testing;
using namespace std::chrono_literals;

namespace {

// Runs the built netextctl with arguments and returns what it printed on standard output.
std::string netextctl(const std::string &arguments)
{
    std::string output;
    // The build tree may lie under any path, spaces included.
    std::string program = "'";
    // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen), so a path
    // a'b becomes 'a'\''b' for the shell; the arguments are passed through unquoted.
    for (const char c : std::string(NETEXTCTL)) {
        program += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    program += "'";
    // Standard error is folded into the pipe, so error text appears in the returned output.
    FILE *pipe = ::popen((program + " " + arguments + " 2>&1").c_str(), "r");
    // If the pipe cannot be opened, the result is empty.
    if (pipe == nullptr)
        return output;
    char buffer[512];
    // Reads until fread returns 0 at end of output, then pclose waits for the program to exit.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

std::string text(const std::optional<Bytes> &bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// 65535, or the hard limit where the test itself may not raise it (a confined container).
long long reachableOpenFileLimit()
{
    // The raise is tried in a forked child, so the test process keeps its own limits.
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit wanted {65535, 65535};
        rlimit current {};
        ::getrlimit(RLIMIT_NOFILE, &current);
        ::_exit(current.rlim_max >= 65535 || ::setrlimit(RLIMIT_NOFILE, &wanted) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child exits with 0 when the hard limit is already at least 65535 or raising it worked.
    // Example: in a container with a hard limit of 4096 where setrlimit fails, this returns 4096.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 65535;
    }
    rlimit current {};
    ::getrlimit(RLIMIT_NOFILE, &current);
    return static_cast<long long>(current.rlim_max);
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KELVRA_REQUIRE_ROOT("starts extensions as another user and creates TUN devices");
        ASSERT_TRUE(enterOwnNetworkNamespace());
        // The namespace is entered before the harness exists, so the service and any TUN devices
        // live in this test's own namespace.
        harness_ = std::make_unique<ServiceHarness>();
        client_ = std::make_unique<NetextClient>(harness_->socketPath().string());
        ASSERT_TRUE(client_->connect());
        // The observer reads configuration_ at each event, so it records only statuses of whatever
        // configuration save() stored last; before any save, the identifier is empty.
        client_->addStatusObserver([this](const std::string &configuration, VpnStatus status) {
            if (configuration == configuration_.identifier)
                statuses_.push_back(static_cast<int>(status));
        });
        // Registration and approval come first, because an unapproved extension is never started.
        ASSERT_EQ(callSync(*client_,
                      [&](auto done) { client_->registerExtension(testExtensionId, testExtensionPath(), done); }),
            std::nullopt);
        ASSERT_EQ(
            callSync(*client_, [&](auto done) { client_->approveExtension(testExtensionId, done); }), std::nullopt);
    }

    void save(const std::string &behaviour)
    {
        // saveSync writes back the identifier the service assigned, which start(), stop() and the
        // observer then use.
        configuration_ = testConfiguration(behaviour);
        ASSERT_EQ(saveSync(*client_, configuration_), std::nullopt);
    }

    std::optional<Error> start()
    {
        return callSync(
            *client_, [&](auto done) { client_->startTunnel(configuration_.identifier, std::nullopt, done); });
    }
    std::optional<Error> stop()
    {
        return callSync(*client_, [&](auto done) { client_->stopTunnel(configuration_.identifier, done); });
    }
    bool waitStatus(VpnStatus status)
    {
        return waitFor(*client_, [&] { return client_->status(configuration_.identifier) == status; });
    }
    bool waitStatuses(std::vector<int> expected)
    {
        // The whole history must match exactly, so a missing or extra status keeps this false
        // until the timeout.
        return waitFor(*client_, [&] { return statuses_ == expected; });
    }

    std::unique_ptr<ServiceHarness> harness_;
    std::unique_ptr<NetextClient> client_;
    TunnelConfiguration configuration_;
    std::vector<int> statuses_;
};

TEST_F(SessionTest, WholeSessionRunsTheExtensionUnprivilegedOnARealTunDevice)
{
    save("normal");
    ASSERT_EQ(start(), std::nullopt);
    // The start is acknowledged with the status already connecting (the extension may have
    // connected by the time the answer is read, so the first status seen is what counts).
    ASSERT_FALSE(statuses_.empty());
    EXPECT_EQ(statuses_.front(), static_cast<int>(VpnStatus::connecting));
    // The first status is already checked as connecting, so the history must be exactly that
    // status followed by the next one, with no detour.
    ASSERT_TRUE(waitStatuses({2, 3})) << ::testing::PrintToString(statuses_);
    EXPECT_TRUE(client_->connectedDateMillis(configuration_.identifier).has_value());

    // The descriptor the extension reads as its packet flow is the TUN device the applier made.
    EXPECT_EQ(text(messageSync(*client_, configuration_.identifier, "tun")), harness_->journal().lastDevice);
    // Both uid and gid equal testExtensionUid, because the harness gives the gid the same number.
    EXPECT_EQ(text(messageSync(*client_, configuration_.identifier, "uid")), "65534,65534");
    EXPECT_EQ(text(messageSync(*client_, configuration_.identifier, "caps")), "0000000000000000");
    // The extension's open-file limit must be at least what this machine lets a process reach.
    EXPECT_GE(std::stoll(text(messageSync(*client_, configuration_.identifier, "nofile"))), reachableOpenFileLimit());
    EXPECT_EQ(text(messageSync(*client_, configuration_.identifier, "hello")), "echo:hello");
    // Unlike the "never" message in a later test, this one resolves without moving the clock.
    EXPECT_EQ(messageSync(*client_, configuration_.identifier, "silent"), std::nullopt);

    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5, 1})) << ::testing::PrintToString(statuses_);
    EXPECT_FALSE(client_->connectedDateMillis(configuration_.identifier).has_value());
    // A stop by the host is passed to the applier as reason 1; a cancel by the extension gives
    // reason 2 below.
    EXPECT_EQ(harness_->journal().count("apply stop-reason-1"), 1u);
    EXPECT_GE(harness_->journal().count("clear"), 1u);
    // No extension runs any more: a message is answered with nothing at once.
    EXPECT_EQ(messageSync(*client_, configuration_.identifier, "hello"), std::nullopt);
}

// Processes running "sleep <token>" that have not ended.
std::size_t runningSleeps(const std::string &token)
{
    std::size_t found = 0;
    // /proc entries that are not processes, and processes that end during the scan, give empty
    // strings and never match.
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ifstream stat(entry.path() / "stat");
        std::string state;
        std::getline(stat, state);
        // The process state is the field after ") "; rfind is used because the command name in
        // parentheses may itself contain ')'.
        const auto close = state.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
        // cmdline is NUL-separated, so only argv exactly {"sleep", token} matches.
        if (!zombie && cmdline == std::string("sleep") + '\0' + token + '\0') {
            ++found;
        }
    }
    return found;
}

TEST_F(SessionTest, NoProcessOfASessionOutlivesIt)
{
    // The extension leaves a grandchild in a session of its own, as a careless engine would.
    const std::string token = "3600." + std::to_string(::getpid());
    configuration_ = testConfiguration("orphan");
    configuration_.protocol->providerConfiguration["token"] = token;
    ASSERT_EQ(saveSync(*client_, configuration_), std::nullopt);
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3})) << ::testing::PrintToString(statuses_);
    // The grandchild must be seen running before the stop, so the later count of 0 shows the stop
    // ended it and not that it never started.
    ASSERT_TRUE(waitFor(*client_, [&] { return runningSleeps(token) == 1; }));

    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5, 1})) << ::testing::PrintToString(statuses_);
    EXPECT_TRUE(waitFor(*client_, [&] { return runningSleeps(token) == 0; }))
        << "a process of the ended session still runs";
}

TEST_F(SessionTest, FailedStartReturnsToDisconnectedAndClears)
{
    save("failStart");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 1})) << ::testing::PrintToString(statuses_);
    EXPECT_GE(harness_->journal().count("clear"), 1u);
}

TEST_F(SessionTest, MissedDeadlinesKillTheExtension)
{
    save("hangStart");
    ASSERT_EQ(start(), std::nullopt);
    // 59 s is just short of the start deadline; the 200 ms waitFor only shows that nothing changed
    // in that real time.
    harness_->advance(59s);
    EXPECT_FALSE(waitFor(
        *client_, [&] { return statuses_.size() > 1; }, 200));
    // One more second crosses the start deadline, so the hung start is killed and the session
    // returns to its end state without passing through 3.
    harness_->advance(1s);
    ASSERT_TRUE(waitStatuses({2, 1})) << ::testing::PrintToString(statuses_);
    EXPECT_GE(harness_->journal().count("clear"), 1u);

    // Clearing the history and saving a new configuration makes the observer follow the new one.
    statuses_.clear();
    save("hangStop");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5}));
    // Same check for the stop deadline: 5 s is not enough, and 6 s in all ends the session.
    harness_->advance(5s);
    EXPECT_FALSE(waitFor(
        *client_, [&] { return statuses_.size() > 3; }, 200));
    harness_->advance(1s);
    ASSERT_TRUE(waitStatuses({2, 3, 5, 1})) << ::testing::PrintToString(statuses_);
}

TEST_F(SessionTest, StartWhileDisconnectingWaitsForTheStop)
{
    save("hangStop");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5}));

    bool answered = false;
    std::optional<Error> answer;
    client_->startTunnel(configuration_.identifier, std::nullopt, [&](std::optional<Error> error) {
        answer = error;
        answered = true;
    });
    // The second start stays unanswered while the old session is still stopping.
    EXPECT_FALSE(waitFor(
        *client_, [&] { return answered; }, 300));
    // 6 s crosses the stop deadline seen in the previous test; the old session ends, and only then
    // is the new start answered and run.
    harness_->advance(6s);
    ASSERT_TRUE(waitFor(*client_, [&] { return answered; }));
    EXPECT_EQ(answer, std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5, 1, 2, 3})) << ::testing::PrintToString(statuses_);
}

TEST_F(SessionTest, ExtensionDeathAndCancelEndTheSession)
{
    save("normal");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    // The count taken before the kill proves that the death itself triggered a new clear.
    const auto clearsBefore = harness_->journal().count("clear");
    nlohmann::json status;
    bool finished = false;
    client_->serviceStatus([&](std::optional<Error>, nlohmann::json result) {
        status = result;
        finished = true;
    });
    ASSERT_TRUE(waitFor(*client_, [&] { return finished; }));
    const pid_t pid = status["sessions"][0]["pid"].get<pid_t>();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // A killed extension skips status 5: the history goes straight from 3 to 1.
    ASSERT_TRUE(waitStatuses({2, 3, 1})) << ::testing::PrintToString(statuses_);
    EXPECT_GT(harness_->journal().count("clear"), clearsBefore);

    // A cancel from the extension stops the session with reason 2.
    statuses_.clear();
    save("cancelAfterStart");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5, 1})) << ::testing::PrintToString(statuses_);
    EXPECT_EQ(harness_->journal().count("apply stop-reason-2"), 1u);
}

// What an ended extension and others could have left under the extension's temporary root: the
// extension's own directory (with a link inside to another user's directory), another user's
// directory of that name, a link of that name and a directory of another name.
struct TemporaryLeftovers {
    // left carries a link to victim inside it, so a removal that followed links would delete
    // victim/keep.
    explicit TemporaryLeftovers(const std::filesystem::path &root)
        : victim(root / "victim")
        , left(root / "com.kelvravpn.app.XrayTunnel-a1B2c3")
        , planted(root / "com.kelvravpn.app.XrayTunnel-zz9ZZ9")
        , link(root / "com.kelvravpn.app.XrayTunnel-link00")
        , otherName(root / "com.kelvravpn.app.XrayTunnel-long-name")
    {
        makeDirectory(victim, memberA.uid);
        makeFile(victim / "keep", memberA.uid);
        makeDirectory(left, testExtensionUid);
        makeDirectory(left / "inner", testExtensionUid);
        makeFile(left / "inner" / "fwd-socks5-tunnel.log", testExtensionUid);
        makeLink(victim, left / "to-victim", testExtensionUid);
        makeDirectory(planted, memberA.uid);
        makeFile(planted / "keep", memberA.uid);
        makeLink(victim, link, testExtensionUid);
        makeDirectory(otherName, testExtensionUid);
    }

    static void makeDirectory(const std::filesystem::path &path, uid_t owner)
    {
        std::filesystem::create_directory(path);
        // ASSERT_ inside these void helpers ends only the helper, not the test.
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    static void makeFile(const std::filesystem::path &path, uid_t owner)
    {
        std::ofstream(path) << "x";
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    static void makeLink(const std::filesystem::path &target, const std::filesystem::path &path, uid_t owner)
    {
        std::filesystem::create_directory_symlink(target, path);
        // lchown changes the owner of the link itself, not of the directory it points to.
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }

    // Only the extension's own directory went.
    void expectOnlyTheExtensionsOwnGone() const
    {
        // symlink_status is used so that a link left at that name still counts as present.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(left)));
        EXPECT_TRUE(std::filesystem::exists(victim / "keep")) << "followed a link";
        EXPECT_TRUE(std::filesystem::exists(planted / "keep")) << "another user's directory";
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_TRUE(std::filesystem::is_directory(otherName));
    }

    std::filesystem::path victim;
    std::filesystem::path left;
    std::filesystem::path planted;
    std::filesystem::path link;
    std::filesystem::path otherName;
};

TEST_F(SessionTest, AKilledExtensionsTemporaryDirectoryGoesWhenItIsReapedAndNothingElse)
{
    const TemporaryLeftovers leftovers(harness_->temporaryRoot());
    save("normal");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    // The extension's directory has to survive while a session runs.
    EXPECT_TRUE(std::filesystem::is_directory(leftovers.left)) << "gone while an extension runs";
    const pid_t pid = extensionPid(*client_);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitStatuses({2, 3, 1})) << ::testing::PrintToString(statuses_);
    // Removal follows the reaping of the process, not the status event, so the test polls the
    // filesystem.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(std::filesystem::symlink_status(leftovers.left)); }));
    leftovers.expectOnlyTheExtensionsOwnGone();
}

TEST(ExtensionTemporaryFiles, LeftoversOfAnEarlierRunGoWhenTheServiceStarts)
{
    KELVRA_REQUIRE_ROOT("plays the extension's and other users' files");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    std::unique_ptr<TemporaryLeftovers> leftovers;
    // The leftovers are planted from adjust, that is, before the service starts, and are checked
    // right after the constructor returns, once start has completed.
    const ServiceHarness harness([&](ServiceOptions &options) {
        leftovers = std::make_unique<TemporaryLeftovers>(options.extensionTemporaryRoot);
    });
    leftovers->expectOnlyTheExtensionsOwnGone();
}

// Hosts learn why a session ended when its extension ended it (a cancel with an error, or a failed
// start): the error's domain and code, from the disconnecting event on and until the next start.
// A session a host stopped, or whose extension died, tells no end.
TEST_F(SessionTest, HostsLearnWhyTheExtensionEndedItsSession)
{
    // Reads the end the client holds for the configuration at the moment of the call.
    const auto endSeen = [&] { return client_->sessionEnd(configuration_.identifier); };
    struct Case {
        const char *behaviour;
        std::vector<int> statuses;
        std::optional<SessionEnd> ended;
    };
    const Case cases[] = {
        {"cancelAfterStart", {2, 3, 5, 1}, SessionEnd {"test.extension", 2}},
        {"failStart", {2, 1}, SessionEnd {"test.extension", 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        statuses_.clear();
        save(c.behaviour);
        std::vector<std::pair<int, std::optional<SessionEnd>>> events;
        // Each event is stored with the end visible at that moment, so the order in which the end
        // and the status arrive can be checked.
        const int token = client_->addStatusObserver(
            [&](const std::string &, VpnStatus status) { events.emplace_back(static_cast<int>(status), endSeen()); });
        ASSERT_EQ(start(), std::nullopt);
        ASSERT_TRUE(waitStatuses(c.statuses)) << ::testing::PrintToString(statuses_);
        client_->removeObserver(token);
        // The expected domains and codes are the ones the test extension reports for each
        // behaviour.
        EXPECT_EQ(endSeen(), c.ended);
        // Every event from the extension's end on carries it.
        for (const auto &[status, ended] : events) {
            // Only 5 and 1 come after the extension ended the session; earlier statuses are not
            // checked.
            if (status == 5 || status == 1) {
                EXPECT_EQ(ended, c.ended) << "status " << status;
            }
        }
    }

    // The next start forgets it; a host's stop tells none.
    statuses_.clear();
    save("normal");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    EXPECT_EQ(endSeen(), std::nullopt);
    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5, 1}));
    EXPECT_EQ(endSeen(), std::nullopt);
}

TEST_F(SessionTest, ProviderMessageWithoutReplyIsAnsweredAtTheTimeLimit)
{
    save("normal");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    bool finished = false;
    // The reply starts as a non-empty value, so nullopt afterwards proves the callback cleared it.
    std::optional<Bytes> reply {Bytes {1}};
    client_->sendProviderMessage(
        configuration_.identifier, Bytes {'n', 'e', 'v', 'e', 'r'}, [&](std::optional<Error>, std::optional<Bytes> r) {
            reply = r;
            finished = true;
        });
    EXPECT_FALSE(waitFor(
        *client_, [&] { return finished; }, 300));
    // 10 s of service time reaches the message time limit, and the host is answered with nothing.
    harness_->advance(10s);
    ASSERT_TRUE(waitFor(*client_, [&] { return finished; }));
    EXPECT_EQ(reply, std::nullopt);
}

TEST_F(SessionTest, StartingAnotherConfigurationStopsTheRunningTunnelFirst)
{
    std::vector<std::pair<std::string, int>> events;
    client_->addStatusObserver([&](const std::string &configuration, VpnStatus status) {
        events.emplace_back(configuration, static_cast<int>(status));
    });
    TunnelConfiguration first = testConfiguration("normal");
    TunnelConfiguration second = testConfiguration("normal");
    ASSERT_EQ(saveSync(*client_, first), std::nullopt);
    ASSERT_EQ(saveSync(*client_, second), std::nullopt);
    ASSERT_EQ(callSync(*client_, [&](auto done) { client_->startTunnel(first.identifier, std::nullopt, done); }),
        std::nullopt);
    ASSERT_TRUE(waitFor(*client_, [&] { return client_->status(first.identifier) == VpnStatus::connected; }));
    ASSERT_EQ(callSync(*client_, [&](auto done) { client_->startTunnel(second.identifier, std::nullopt, done); }),
        std::nullopt);
    ASSERT_TRUE(waitFor(*client_, [&] { return client_->status(second.identifier) == VpnStatus::connected; }));
    // Every event of the first configuration, up to status 1, comes before any event of the
    // second.
    const std::vector<std::pair<std::string, int>> expected {{first.identifier, 2}, {first.identifier, 3},
        {first.identifier, 5}, {first.identifier, 1}, {second.identifier, 2}, {second.identifier, 3}};
    EXPECT_EQ(events, expected);
}

TEST_F(SessionTest, SleepAndWakeReachTheRunningExtension)
{
    save("normal");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    // Both calls block until the loop has handled them, so the message below sees both.
    harness_->relaySleep(true);
    harness_->relaySleep(false);
    EXPECT_EQ(text(messageSync(*client_, configuration_.identifier, "power")), "sleep=1 wake=1");
}

TEST_F(SessionTest, ConfigurationsKeepCreationOrderAndAnnounceChanges)
{
    int changes = 0;
    client_->addConfigurationObserver([&] { ++changes; });
    TunnelConfiguration first = testConfiguration("normal");
    TunnelConfiguration second = testConfiguration("failStart");
    ASSERT_EQ(saveSync(*client_, first), std::nullopt);
    ASSERT_EQ(saveSync(*client_, second), std::nullopt);
    ASSERT_FALSE(first.identifier.empty());
    first.localizedDescription = "renamed";
    ASSERT_EQ(saveSync(*client_, first), std::nullopt);
    // Three saves (two new, one rename) must each announce a change.
    ASSERT_TRUE(waitFor(*client_, [&] { return changes == 3; }));

    auto list = listSync(*client_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].identifier, first.identifier);
    EXPECT_EQ(list[0].localizedDescription, "renamed");
    EXPECT_EQ(list[1].identifier, second.identifier);
    EXPECT_EQ(list[0].status, VpnStatus::disconnected);
    // Bytes stay bytes and texts stay texts.
    ASSERT_TRUE(list[0].protocol);
    // bytes() and text() are non-null only for their own kind, so these show the kind of each
    // value survived storage.
    EXPECT_NE(list[0].protocol->providerConfiguration.at("xrayConfig").bytes(), nullptr);
    EXPECT_NE(list[0].protocol->providerConfiguration.at("behaviour").text(), nullptr);

    struct stat st { };
    // Each configuration is stored as <identifier>.json under state/configurations, readable and
    // writable by its owner alone and owned by root.
    ASSERT_EQ(::stat((harness_->stateDir() / "configurations" / (first.identifier + ".json")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    ASSERT_EQ(
        callSync(*client_, [&](auto done) { client_->removeConfiguration(first.identifier, done); }), std::nullopt);
    ASSERT_TRUE(waitFor(*client_, [&] { return changes == 4; }));
    list = listSync(*client_);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].identifier, second.identifier);

    // An update of a configuration that does not exist is refused.
    TunnelConfiguration ghost = testConfiguration("normal");
    // The identifier is set by hand and was never saved, so the save counts as an update and must
    // fail.
    ghost.identifier = "0000";
    EXPECT_NE(saveSync(*client_, ghost), std::nullopt);
}

TEST_F(SessionTest, ActivationAndContainers)
{
    auto activate = [&](const std::string &identifier) {
        std::string answer;
        client_->activateExtension(identifier, [&](std::string a) { answer = std::move(a); });
        // An empty string means no answer yet, so an activation answer must never be empty.
        waitFor(*client_, [&] { return !answer.empty(); });
        return answer;
    };
    EXPECT_EQ(activate(testExtensionId), "completed");
    ASSERT_EQ(callSync(*client_, [&](auto done) { client_->revokeExtension(testExtensionId, done); }), std::nullopt);
    EXPECT_EQ(activate(testExtensionId), "needsApproval");
    // rfind with position 0 only tests the prefix, so any text after "failed:1:" is accepted.
    EXPECT_EQ(activate("com.example.Missing").rfind("failed:1:", 0), 0u);
    // An unapproved extension is never started.
    save("normal");
    EXPECT_NE(start(), std::nullopt);
    EXPECT_EQ(client_->status(configuration_.identifier), VpnStatus::disconnected);

    // A path outside the trusted locations is refused at registration.
    EXPECT_NE(
        callSync(*client_, [&](auto done) { client_->registerExtension("com.example.Bad", "relative/path", done); }),
        std::nullopt);

    auto container = [&](const std::string &group) {
        bool finished = false;
        std::optional<std::string> path;
        client_->containerPath(group, [&](std::optional<std::string> p) {
            path = std::move(p);
            finished = true;
        });
        waitFor(*client_, [&] { return finished; });
        return path;
    };
    auto path = container("group.com.example.test");
    ASSERT_TRUE(path);
    struct stat st { };
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Sticky: a member may not rename or replace the files of another member's tunnel.
    EXPECT_EQ(st.st_mode & 07777, 01770u);
    EXPECT_EQ(st.st_gid, testGroup);
    // A group not in the harness's applicationGroups gets no container, nor does a name that
    // climbs out of the containers directory.
    EXPECT_EQ(container("group.com.example.other"), std::nullopt);
    EXPECT_EQ(container("../state"), std::nullopt);
}

// Whether user may open file for reading (tried in a child process with the user's ids).
bool canRead(const TestUser &user, const std::filesystem::path &file)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The fork keeps the credential change out of the test process; a failed change exits with
        // 2, which counts as cannot read.
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0
            || ::setresuid(user.uid, user.uid, user.uid) != 0) {
            ::_exit(2);
        }
        ::_exit(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A member's file under the name of the extension's log would take every member's tunnel lines:
// the service sets it aside and gives the extension a file of its own before it starts, whatever
// the member put at the set-aside name first. The extension's logs name its owner's server and
// tunnel: no other member may read them, an earlier service's group-readable ones included, and
// every session starts them empty, so no session's lines reach the next session's owner.
TEST_F(SessionTest, TheExtensionsLogsAreItsOwnAndNoOtherMembersToRead)
{
    const auto container = harness_->stateDir() / "containers" / "group.com.example.test";
    bool finished = false;
    // The container is asked for once first, so it exists before files are planted in it.
    client_->containerPath("group.com.example.test", [&](std::optional<std::string>) { finished = true; });
    ASSERT_TRUE(waitFor(*client_, [&] { return finished; }));
    const std::string tunnelLog = "morvane_vless_tunnel_debug.log";
    const std::string forwarderLog = "fwd-socks5-tunnel.log";
    const std::string plantedLine = "planted first line\n";
    auto plant = [&](const std::string &name, uid_t owner, mode_t mode, bool directory) {
        const auto path = container / name;
        std::filesystem::remove_all(path);
        if (directory) {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream(path) << plantedLine;
        }
        // Files owned by the extension get testGroup as group; a member's files get memberA's own
        // group.
        ASSERT_EQ(::chown(path.c_str(), owner, owner == testExtensionUid ? testGroup : memberA.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    struct Case {
        const char *name;
        std::function<void()> setUp;
        bool setAside; // the planted log is moved away (else the extension's own logs are replaced)
    };
    const Case cases[] = {
        {"a member's file at the log's name", [&] { plant(tunnelLog, memberA.uid, 0666, false); }, true},
        {"and a directory of the member's at the set-aside name",
            [&] {
                plant(tunnelLog + ".set-aside", memberA.uid, 0777, true);
                plant(tunnelLog, memberA.uid, 0666, false);
            },
            true},
        {"and a file of the member's at the set-aside name",
            [&] {
                plant(tunnelLog + ".set-aside", memberA.uid, 0666, false);
                plant(tunnelLog, memberA.uid, 0666, false);
            },
            true},
        {"the extension's own logs, open to the group",
            [&] {
                plant(tunnelLog, testExtensionUid, 0640, false);
                plant(forwarderLog, testExtensionUid, 0644, false);
            },
            false},
        {"an earlier session's logs, the extension's alone",
            [&] {
                plant(tunnelLog, testExtensionUid, 0600, false);
                plant(forwarderLog, testExtensionUid, 0600, false);
            },
            false},
    };
    save("normal");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The container is emptied before each case, so only that case's plants are there when the
        // session starts.
        for (const auto &entry : std::filesystem::directory_iterator(container)) {
            std::filesystem::remove_all(entry.path());
        }
        c.setUp();
        ASSERT_EQ(start(), std::nullopt);
        ASSERT_TRUE(waitStatus(VpnStatus::connected));
        for (const std::string &name : {tunnelLog, forwarderLog}) {
            struct stat st { };
            ASSERT_EQ(::lstat((container / name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_EQ(st.st_uid, testExtensionUid) << name;
            EXPECT_EQ(st.st_gid, testGroup) << name;
            // Mode 0600 and size 0 together mean a fresh log for this session whatever stood at
            // the name before.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
            EXPECT_EQ(st.st_size, 0) << name;
            // memberB belongs to the authorised group like the owner, so group membership must not
            // be enough to read the logs.
            EXPECT_FALSE(canRead(memberB, container / name)) << name;
        }
        if (c.setAside) {
            // The member's file is kept, under a name of the set-aside form.
            std::size_t found = 0;
            for (const auto &entry : std::filesystem::directory_iterator(container)) {
                struct stat st { };
                const std::string name = entry.path().filename().string();
                // A prefix match, so the set-aside file may carry a further suffix, e.g. when the
                // plain set-aside name was already taken.
                if (name.rfind(tunnelLog + ".set-aside", 0) == 0 && ::lstat(entry.path().c_str(), &st) == 0
                    && S_ISREG(st.st_mode) && st.st_uid == memberA.uid) {
                    ++found;
                }
            }
            EXPECT_GE(found, 1u);
        }
        // Each case stops its session before the next one plants files and starts again.
        ASSERT_EQ(stop(), std::nullopt);
        ASSERT_TRUE(waitStatus(VpnStatus::disconnected));
    }
}

// The groups, and the dumpability, of the extension's process.
std::string statusLine(pid_t pid, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        }
    }
    return "<none>";
}

// What a process of the extension's own user gets when it attaches to the extension and reads
// its memory: 0 when it may, else the errno.
std::pair<int, int> attachAndReadAs(uid_t uid, gid_t gid, pid_t target)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {-1, -1};
    const pid_t child = ::fork();
    if (child == 0) {
        int results[2] = {0, 0};
        // setgroups(0) drops all supplementary groups, so the child holds only the given uid and
        // gid.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        // A seize that works is undone at once, so the target is not left traced.
        if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0)
            results[0] = errno;
        else
            ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
        const int mem = ::open(("/proc/" + std::to_string(target) + "/mem").c_str(), O_RDONLY);
        results[1] = mem < 0 ? errno : 0;
        // Both errno values go back to the parent in one write; the child exits with 3 without
        // writing if it cannot change ids.
        [[maybe_unused]] auto n = ::write(pipeFds[1], results, sizeof results);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The parent closes its copy of the write end first, so a child that exits without writing
    // gives EOF and leaves both results at -1.
    int results[2] = {-1, -1};
    [[maybe_unused]] auto n = ::read(pipeFds[0], results, sizeof results);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return {results[0], results[1]};
}

// A user's own group: the primary group of an account named after it (not root's).
std::optional<gid_t> someUsersOwnGroup()
{
    ::setpwent();
    std::optional<gid_t> found;
    while (const passwd *pw = ::getpwent()) {
        // gid 0 is skipped, so root's group is never returned.
        const group *gr = pw->pw_gid != 0 ? ::getgrgid(pw->pw_gid) : nullptr;
        // The account must be neither root nor the extension's user, and its primary group must
        // bear the account's own name.
        if (pw->pw_uid != 0 && pw->pw_uid != testExtensionUid && gr != nullptr
            && std::string(gr->gr_name) == pw->pw_name) {
            found = pw->pw_gid;
            break;
        }
    }
    ::endpwent();
    return found;
}

TEST(ExtensionIdentityTest, TheExtensionHasOnlyTheGroupsItNeedsAndCannotBeAttached)
{
    KELVRA_REQUIRE_ROOT("starts extensions as another user");
    ASSERT_TRUE(enterOwnNetworkNamespace());
    struct Case {
        std::string name;
        gid_t primary;
        gid_t authorised;
        bool starts;
        std::string groups; // as /proc/<pid>/status shows them
    };
    // The last field is the supplementary group list the extension is expected to have; starts is
    // false where the primary group is root's or a user's own, whose start the service must
    // refuse.
    std::vector<Case> cases {
        {"the authorised group, for the containers", testExtensionUid, testGroup, true, std::to_string(testGroup)},
        {"root's group as the authorised group", testExtensionUid, 0, true, ""},
        {"root's group as its own", 0, testGroup, false, ""},
    };
    // The user-own-group cases run only where such an account exists on the machine.
    if (const auto own = someUsersOwnGroup()) {
        cases.push_back({"a user's own group as the authorised group", testExtensionUid, *own, true, ""});
        cases.push_back({"a user's own group as its own", *own, testGroup, false, ""});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh harness with its own options; it is destroyed at the end of the
        // iteration, a skipped one included.
        ServiceHarness harness([&](ServiceOptions &options) {
            options.extensionGid = c.primary;
            options.authorisedGroup = c.authorised;
        });
        NetextClient client(harness.socketPath().string());
        ASSERT_TRUE(client.connect());
        ASSERT_EQ(
            callSync(client, [&](auto done) { client.registerExtension(testExtensionId, testExtensionPath(), done); }),
            std::nullopt);
        ASSERT_EQ(callSync(client, [&](auto done) { client.approveExtension(testExtensionId, done); }), std::nullopt);
        auto configuration = testConfiguration("normal");
        ASSERT_EQ(saveSync(client, configuration), std::nullopt);
        const auto started
            = callSync(client, [&](auto done) { client.startTunnel(configuration.identifier, std::nullopt, done); });
        if (!c.starts) {
            EXPECT_NE(started, std::nullopt);
            EXPECT_EQ(extensionPid(client), -1);
            continue;
        }
        ASSERT_EQ(started, std::nullopt);
        ASSERT_TRUE(waitFor(client, [&] { return client.status(configuration.identifier) == VpnStatus::connected; }));
        const pid_t pid = extensionPid(client);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(statusLine(pid, "Groups"), c.groups);
        // The Gid line shows four ids, real, effective, saved and filesystem, and all must be the
        // primary group.
        EXPECT_EQ(statusLine(pid, "Gid"), [&] {
            const std::string g = std::to_string(c.primary);
            return g + "\t" + g + "\t" + g + "\t" + g;
        }());
        const auto [attach, read] = attachAndReadAs(testExtensionUid, testExtensionUid, pid);
        // Even a process with the extension's own uid and gid may neither attach to it nor open
        // its memory.
        EXPECT_EQ(attach, EPERM);
        EXPECT_EQ(read, EACCES);
        ASSERT_EQ(
            callSync(client, [&](auto done) { client.stopTunnel(configuration.identifier, done); }), std::nullopt);
        ASSERT_TRUE(
            waitFor(client, [&] { return client.status(configuration.identifier) == VpnStatus::disconnected; }));
    }
}

} // namespace

TEST_F(SessionTest, NetextctlStatusShowsTheRunningTunnel)
{
    save("normal");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3}));
    // The device name is read under the journal's mutex, since the applier writes it on the
    // service's loop thread.
    const std::string device = [&] {
        std::lock_guard lock(harness_->journal().mutex);
        return harness_->journal().lastDevice;
    }();
    // netextctl is pointed at this harness's socket, since the service listens at no other path.
    const std::string socket = "--socket " + harness_->socketPath().string();

    const std::string running = netextctl(socket + " status");
    // The line must hold the identifier, the quoted description built by testConfiguration, and
    // the state.
    EXPECT_NE(running.find(configuration_.identifier + " \"Test normal\" connected\n"), std::string::npos) << running;
    EXPECT_TRUE(
        std::regex_search(running, std::regex("\n  connected since: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n")))
        << running;
    EXPECT_NE(running.find("\n  interface: " + device + "\n"), std::string::npos) << running;
    EXPECT_NE(running.find("\n  traffic: 1234 bytes sent, 5678 bytes received\n"), std::string::npos) << running;

    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitStatuses({2, 3, 5, 1}));
    const std::string stopped = netextctl(socket + " status");
    EXPECT_NE(stopped.find(configuration_.identifier + " \"Test normal\" disconnected\n"), std::string::npos)
        << stopped;
    // After the stop, none of the fields shown only for a running tunnel may appear anywhere in
    // the output.
    for (const char *shownOnlyWhileRunning : {"connected since", "interface", "traffic"})
        EXPECT_EQ(stopped.find(shownOnlyWhileRunning), std::string::npos) << stopped;
}
