#pragma once

// Runs the tunnel service in-process on its own loop thread, with a hand-moved clock for its
// deadlines and a fake network applier, inside a network namespace of the test's own.

#include "event_loop.h"
#include "fake_applier.h"
#include "kelvra/netext/client.h"
#include "kelvra/testing/manual_clock.h"
#include "kelvra/testing/temp_dir.h"
#include "service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace kelvra::netext::testing {

inline constexpr gid_t testGroup = 4242;
inline constexpr uid_t testExtensionUid = 65534; // nobody
inline constexpr const char *testExtensionId = "com.example.TestTunnel";

// Moves the calling process into a fresh network namespace (once); false when not possible.
bool enterPrivateNetworkNamespace();

// The built test extension's path.
std::string testExtensionPath();

class ServiceHarness {
public:
    ServiceHarness();
    ~ServiceHarness();

    const std::filesystem::path &socketPath() const { return socketPath_; }
    const std::filesystem::path &stateDir() const { return stateDir_; }
    ApplierJournal &journal() { return *journal_; }

    // Moves the service's clock on its loop thread and waits until that is done.
    void advance(std::chrono::milliseconds by);
    // Tells the service the machine sleeps (true) or woke (false), as logind would.
    void relaySleep(bool sleeping);

private:
    kelvra::testing::TempDir dir_;
    std::filesystem::path socketPath_;
    std::filesystem::path stateDir_;
    kelvra::testing::ManualClock clock_;
    EventLoop loop_;
    std::shared_ptr<ApplierJournal> journal_ = std::make_shared<ApplierJournal>();
    std::unique_ptr<Service> service_;
    std::thread thread_;
};

// Polls client until predicate holds or timeoutMs passes.
bool waitFor(NetextClient &client, const std::function<bool()> &predicate, int timeoutMs = 5000);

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
