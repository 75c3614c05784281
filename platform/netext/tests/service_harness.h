#pragma once

// Runs the tunnel service in-process on its own loop thread, with a hand-moved clock for its
// deadlines and a fake network applier, inside a network namespace of the test's own.

#include "event_loop.h"
#include "fake_applier.h"
#include "kelvra/netext/client.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/network_namespace.h"
#include "kelvra/testing/temp_dir.h"
#include "service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kelvra::netext::testing {

using kelvra::testing::enterOwnNetworkNamespace;

inline constexpr gid_t testGroup = 4242;
// How long a test waits for a state it expects: enough for a loaded 2-core machine. Every wait
// ends as soon as the state is reached.
inline constexpr int stateWaitMs = 60'000;
inline constexpr uid_t testExtensionUid = 65534; // nobody
inline constexpr const char *testExtensionId = "com.example.TestTunnel";

// The test extension's path: as root, a copy the extension's user can run wherever the build
// tree lives (made once for the test process); otherwise the built one.
std::string testExtensionPath();

class ServiceHarness {
public:
    // adjust may change the service's options (limits, deadlines) before it starts.
    explicit ServiceHarness(const std::function<void(ServiceOptions &)> &adjust = {});
    ~ServiceHarness();

    const std::filesystem::path &socketPath() const { return socketPath_; }
    const std::filesystem::path &stateDir() const { return stateDir_; }
    // Where the service looks for the temporary directories of ended extensions.
    const std::filesystem::path &temporaryRoot() const { return temporaryRoot_; }
    ApplierJournal &journal() { return *journal_; }

    // Moves the service's clock on its loop thread and waits until that is done.
    void advance(std::chrono::milliseconds by);
    // Tells the service the machine sleeps (true) or woke (false), as logind would.
    void relaySleep(bool sleeping);
    // How many starts the service keeps waiting for a stop, read on its loop thread.
    std::size_t waitingStarts();

    // Keeps the service's loop busy until the returned hold is destroyed: what clients send
    // meanwhile waits in their sockets, and the service finds it all at once when released.
    class LoopHold {
    public:
        explicit LoopHold(EventLoop &loop);
        ~LoopHold();
        LoopHold(const LoopHold &) = delete;
        LoopHold &operator=(const LoopHold &) = delete;

    private:
        std::promise<void> release_;
    };
    std::unique_ptr<LoopHold> holdLoop() { return std::make_unique<LoopHold>(loop_); }

private:
    kelvra::testing::TempDir dir_;
    std::filesystem::path socketPath_;
    std::filesystem::path stateDir_;
    std::filesystem::path temporaryRoot_;
    kelvra::testing::ManualClock clock_;
    EventLoop loop_;
    std::shared_ptr<ApplierJournal> journal_ = std::make_shared<ApplierJournal>();
    std::unique_ptr<Service> service_;
    std::thread thread_;
};

// A user the tests act as: uid, primary group and supplementary groups.
struct TestUser {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
inline const TestUser memberA {4243, 4243, {testGroup}};
inline const TestUser memberB {4244, 4244, {testGroup}};
inline const TestUser memberC {4246, 4246, {testGroup}};

// Which uids the harness's service counts as users with an account: those below 100000 (where
// Debian's subordinate uid ranges begin).
inline bool hasTestAccount(uid_t uid)
{
    return uid < 100000;
}

// Connects count sockets to path with the credentials of user (on a thread of their own, so the
// rest of the process keeps its own). A socket the service turned away reads as closed.
std::vector<UniqueFd> connectAs(const std::filesystem::path &path, const TestUser &user, std::size_t count);

// Sends one request over fd and waits for its answer frame; nothing when the service closed the
// connection or did not answer within timeoutMs.
std::optional<nlohmann::json> ask(int fd, const nlohmann::json &request, int timeoutMs = stateWaitMs);
// The error code of an answer (0 for success), or -1 for no answer at all.
std::int64_t codeOf(const std::optional<nlohmann::json> &answer);

// Polls client until predicate holds or timeoutMs passes.
bool waitFor(NetextClient &client, const std::function<bool()> &predicate, int timeoutMs = stateWaitMs);
// Checks predicate every few milliseconds until it holds or timeoutMs passes.
bool eventually(const std::function<bool()> &predicate, int timeoutMs = stateWaitMs);

// The process id of the first running extension the service's status names; -1 when none runs.
pid_t extensionPid(NetextClient &client);

// Synchronous forms of the client's calls, for tests.
std::optional<Error> saveSync(NetextClient &client, TunnelConfiguration &configuration);
std::optional<Error> callSync(NetextClient &client, const std::function<void(NetextClient::Done)> &call);
std::vector<TunnelConfiguration> listSync(NetextClient &client);
std::optional<Bytes> messageSync(NetextClient &client, const std::string &configuration, const std::string &text);

TunnelConfiguration testConfiguration(const std::string &behaviour, const std::string &provider = testExtensionId);

} // namespace kelvra::netext::testing

namespace kelvra::netext {
inline void PrintTo(const Error &error, std::ostream *os)
{
    *os << error.domain << "/" << error.code << ": " << error.message;
}
} // namespace kelvra::netext
