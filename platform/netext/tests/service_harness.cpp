#include "service_harness.h"

#include <future>
#include <sched.h>

namespace kelvra::netext::testing {

bool enterPrivateNetworkNamespace()
{
    static const bool entered = ::unshare(CLONE_NEWNET) == 0;
    return entered;
}

std::string testExtensionPath()
{
    return NETEXT_TEST_EXTENSION;
}

ServiceHarness::ServiceHarness()
    : dir_("netext-service")
    , socketPath_(dir_.path() / "control.sock")
    , stateDir_(dir_.path() / "state")
{
    // The service leaves the socket's directory as it finds it: other users must be able to
    // reach the socket inside.
    std::filesystem::permissions(dir_.path(),
        std::filesystem::perms::owner_all | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    ServiceOptions options;
    options.socketPath = socketPath_;
    options.stateDir = stateDir_;
    options.extensionUid = testExtensionUid;
    options.extensionGid = testExtensionUid;
    options.authorisedGroup = testGroup;
    options.applicationGroups = {"group.com.example.test"};
    auto journal = journal_;
    service_ = std::make_unique<Service>(
        options, loop_, clock_, clock_, [journal] { return std::make_unique<FakeApplier>(journal); });
    std::string error;
    if (!service_->start(error)) {
        throw std::runtime_error(error);
    }
    thread_ = std::thread([this] { loop_.run(); });
}

ServiceHarness::~ServiceHarness()
{
    loop_.stop();
    thread_.join();
    service_.reset();
}

void ServiceHarness::advance(std::chrono::milliseconds by)
{
    std::promise<void> done;
    loop_.post([&] {
        clock_.advance(by);
        done.set_value();
    });
    done.get_future().wait();
}

void ServiceHarness::relaySleep(bool sleeping)
{
    std::promise<void> done;
    loop_.post([&] {
        if (sleeping) {
            service_->systemWillSleep();
        } else {
            service_->systemDidWake();
        }
        done.set_value();
    });
    done.get_future().wait();
}

bool waitFor(NetextClient &client, const std::function<bool()> &predicate, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (!client.pollOnce(20)) {
            std::this_thread::yield();
        }
    }
    return true;
}

std::optional<Error> saveSync(NetextClient &client, TunnelConfiguration &configuration)
{
    bool finished = false;
    std::optional<Error> result;
    client.saveConfiguration(configuration, [&](std::optional<Error> error, std::optional<TunnelConfiguration> saved) {
        result = error;
        if (saved)
            configuration = *saved;
        finished = true;
    });
    if (!waitFor(client, [&] { return finished; })) {
        return Error {"test", -1, "no answer"};
    }
    return result;
}

std::optional<Error> callSync(NetextClient &client, const std::function<void(NetextClient::Done)> &call)
{
    bool finished = false;
    std::optional<Error> result;
    call([&](std::optional<Error> error) {
        result = error;
        finished = true;
    });
    if (!waitFor(client, [&] { return finished; })) {
        return Error {"test", -1, "no answer"};
    }
    return result;
}

std::vector<TunnelConfiguration> listSync(NetextClient &client)
{
    bool finished = false;
    std::vector<TunnelConfiguration> result;
    client.loadAllConfigurations([&](std::optional<Error>, std::vector<TunnelConfiguration> list) {
        result = std::move(list);
        finished = true;
    });
    waitFor(client, [&] { return finished; });
    return result;
}

std::optional<Bytes> messageSync(NetextClient &client, const std::string &configuration, const std::string &text)
{
    bool finished = false;
    std::optional<Bytes> result;
    client.sendProviderMessage(
        configuration, Bytes(text.begin(), text.end()), [&](std::optional<Error>, std::optional<Bytes> reply) {
            result = std::move(reply);
            finished = true;
        });
    waitFor(client, [&] { return finished; });
    return result;
}

TunnelConfiguration testConfiguration(const std::string &behaviour, const std::string &provider)
{
    TunnelConfiguration configuration;
    configuration.localizedDescription = "Test " + behaviour;
    configuration.enabled = true;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = provider;
    protocol.serverAddress = "Xray";
    protocol.providerConfiguration["behaviour"] = behaviour;
    protocol.providerConfiguration["xrayConfig"] = Bytes {'{', '}'};
    configuration.protocol = protocol;
    return configuration;
}

} // namespace kelvra::netext::testing
